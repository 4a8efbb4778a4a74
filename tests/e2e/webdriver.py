"""A small WebDriver client: chromedriver on a free loopback port driving
Debian's chromium headless, with a new empty profile, over the W3C protocol
(standard library only)."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.request

from e2e_support import Failure, free_port, wait_until

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Headless, nothing started that would reach the network by itself.
CHROMIUM_ARGUMENTS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
    "--disable-dev-shm-usage",
    "--disable-extensions",
    "--no-default-browser-check",
    "--window-size=1280,1024",
]

# Never through a proxy, whatever the environment says.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def check_installed():
    for path, package in ((CHROMIUM, "chromium"),
                          (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            raise Failure("%s is missing: install the Debian package %s "
                          "(tools/install_deps.sh does)" % (path, package))


class WebDriver_Error(Failure):
    pass


class Element:

    def __init__(self, browser, element_id, description):
        self.browser = browser
        self.id = element_id
        self.description = description

    def _path(self, tail):
        return "/element/%s/%s" % (self.id, tail)

    def click(self):
        self.browser.command("POST", self._path("click"), {})

    def type(self, text):
        self.browser.command("POST", self._path("clear"), {})
        self.browser.command("POST", self._path("value"), {"text": text})

    def text(self):
        return self.browser.command("GET", self._path("text"))

    def attribute(self, name):
        return self.browser.command("GET", self._path("attribute/" + name))

    def property(self, name):
        return self.browser.command("GET", self._path("property/" + name))


class Browser:
    """One chromedriver process and one browser session with its own empty
    profile; close() ends both and removes the profile."""

    def __init__(self, artifacts):
        check_installed()
        self.artifacts = artifacts
        self.shots = 0
        self.profile = tempfile.mkdtemp(prefix="pelmor_e2e_chromium.")
        self.port = free_port()
        self.log_path = os.path.join(artifacts, "chromedriver.log")
        self.driver = subprocess.Popen(
            [CHROMEDRIVER, "--port=%d" % self.port,
             "--log-path=" + self.log_path],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        self.session = None
        try:
            wait_until(self._driver_ready, "chromedriver to be ready", 30)
            capabilities = {
                "browserName": "chrome",
                "pageLoadStrategy": "normal",
                "timeouts": {
                    "pageLoad": 60000,
                    "script": 30000,
                    "implicit": 0
                },
                "goog:chromeOptions": {
                    "binary":
                        CHROMIUM,
                    "args":
                        CHROMIUM_ARGUMENTS +
                        ["--user-data-dir=" + self.profile],
                },
            }
            value = self._request("POST", "/session", {
                "capabilities": {
                    "alwaysMatch": capabilities
                }
            })
            self.session = value["sessionId"]
        except BaseException:
            self.close()
            raise

    def _driver_ready(self):
        if self.driver.poll() is not None:
            raise Failure("chromedriver ended at start (status %s), see %s" %
                          (self.driver.returncode, self.log_path))
        try:
            return self._request("GET", "/status", timeout=5).get("ready")
        except (OSError, WebDriver_Error):
            return False

    def _request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            self.base + path,
            data=data,
            method=method,
            headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with _OPENER.open(request, timeout=timeout) as response:
                answer = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as error:
            try:
                answer = json.loads(error.read())
            except ValueError:
                answer = {"value": {"error": str(error), "message": ""}}
            value = answer.get("value") or {}
            raise WebDriver_Error("WebDriver %s %s: %s: %s" %
                                  (method, path, value.get("error"),
                                   str(value.get("message", ""))[:500]))
        return answer.get("value")

    def command(self, method, path, body=None):
        return self._request(method, "/session/%s%s" % (self.session, path),
                             body)

    # Navigation and pages.

    def go(self, url):
        self.command("POST", "/url", {"url": url})

    def url(self):
        return self.command("GET", "/url")

    def title(self):
        return self.command("GET", "/title")

    def source(self):
        return self.command("GET", "/source")

    def run(self, script, *arguments):
        return self.command("POST", "/execute/sync", {
            "script": script,
            "args": list(arguments)
        })

    def cookies(self):
        """The cookies of the current page, as WebDriver describes them
        (name, value, httpOnly, sameSite, ...)."""
        return self.command("GET", "/cookie")

    def ready(self):
        return self.run("return document.readyState") == "complete"

    def wait_for_url(self, fragment, timeout=30):
        """Waits until the page's URL holds fragment and it has loaded."""
        return wait_until(
            lambda: fragment in self.url() and self.ready(),
            "the browser to show a URL with %r (now %s)" %
            (fragment, self._safe_url()), timeout)

    def _safe_url(self):
        try:
            return self.url()
        except Failure:
            return "?"

    def find_all(self, css):
        found = self.command("POST", "/elements", {
            "using": "css selector",
            "value": css
        })
        return [Element(self, f[ELEMENT], css) for f in found]

    def find(self, css, using="css selector"):
        """The one element that the selector (or link text) finds."""
        try:
            found = self.command("POST", "/element", {
                "using": using,
                "value": css
            })
        except WebDriver_Error as error:
            raise Failure("no element %r on %s (%s)" %
                          (css, self._safe_url(), error))
        return Element(self, found[ELEMENT], css)

    def link(self, text):
        return self.find(text, using="link text")

    def images(self):
        """[src, complete, naturalWidth, naturalHeight] of every image."""
        return self.run(
            "return Array.from(document.images).map(i => [i.getAttribute("
            "'src'), i.complete, i.naturalWidth, i.naturalHeight]);")

    def wait_images_loaded(self, at_least=1, timeout=60):
        """Waits until every image of the page has finished loading, and
        checks that each one was decoded (naturalWidth > 0)."""
        images = wait_until(
            lambda: (lambda found: found if len(found) >= at_least and all(
                i[1] for i in found) else None)(self.images()),
            "%d or more images to finish loading on %s" %
            (at_least, self._safe_url()), timeout)
        broken = [i[0] for i in images if i[2] <= 0]
        if broken:
            raise Failure("images that did not load on %s: %s" %
                          (self._safe_url(), broken))
        return images

    def screenshot(self, name):
        """Saves the visible page as NN-name.png among the artefacts."""
        self.shots += 1
        path = os.path.join(self.artifacts, "%02d-%s.png" % (self.shots, name))
        data = base64.b64decode(self.command("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(data)
        return path

    def close(self):
        try:
            if self.session is not None:
                self._request("DELETE", "/session/" + self.session, timeout=30)
        except (OSError, Failure):
            pass
        self.session = None
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

