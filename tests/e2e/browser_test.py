#!/usr/bin/python3
"""The built-in pages walked in a real browser, as a person would.

Usage: browser_test.py PELMOR_SERVER HOTPLUG_PELMOR ARTIFACTS_DIR

Headless chromium, driven through chromedriver, walks the service program's
pages: a directory page and its thumbnails, a picture page with next and
previous, a selection made from ticked pictures, added to from the directory
page and from a picture page, viewed, listed, shrunk by a removal, shown at
2M pixels and at full size, kept from a command sent by another site's page
(the session cookie being HttpOnly and SameSite=Lax), and sent by e-mail to a mail server on
127.0.0.1:25. With accounts configured it logs in through Digest and meets
its path rights. Last, the console host serves the same tree under its URL
prefix. Screenshots of the main pages are kept in ARTIFACTS_DIR.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

from e2e_support import (Failure, Mail_Server, Service, Skip, check, free_port,
                         jpeg_size, run_main, say, wait_until, write_jpeg)
import webdriver

PICTURES = ["IMG_%04d.JPG" % i for i in range(1, 8)]
WIDTH, HEIGHT = 1024, 768


def near(pixels, budget, tolerance=0.1):
    return abs(pixels - budget) <= budget * tolerance


def make_tree(root):
    for i, name in enumerate(PICTURES, start=1):
        write_jpeg(os.path.join(root, "Trips", name), WIDTH, HEIGHT, seed=i)
    write_jpeg(os.path.join(root, "Trips", "Beach", "sea.jpg"), 480, 640, 9)
    write_jpeg(os.path.join(root, "Welcome.jpg"), 640, 480, seed=10)
    write_jpeg(os.path.join(root, "Private", "secret.jpg"), 320, 240, 11)


def visible(browser, element_id):
    return browser.run(
        "var e = document.getElementById(arguments[0]);"
        "return e != null && getComputedStyle(e).display != 'none';",
        element_id)


def body_text(browser):
    return browser.run("return document.body ? document.body.innerText : ''")


def page_status(browser):
    """The HTTP status of the page's own answer."""
    return browser.run(
        "var n = performance.getEntriesByType('navigation');"
        "return n.length ? n[0].responseStatus : null;")


def sized_images(browser, size):
    """[src, w, h] of the loaded images whose source asks for size."""
    return [[i[0], i[2], i[3]]
            for i in browser.wait_images_loaded()
            if i[0].endswith("?size=%d" % size)]


def resolved(browser, src):
    """The path (and query) that an image source names from this page."""
    url = urllib.parse.urlsplit(urllib.parse.urljoin(browser.url(), src))
    return url.path + ("?" + url.query if url.query else "")


def selection_pictures(browser):
    """The picture URLs shown on a selection page, in page order."""
    return [resolved(browser, i[0]).split("?")[0]
            for i in sized_images(browser, 50000)]


def expect_selection(browser, names):
    wanted = ["/Trips/" + n for n in names]
    shown = wait_until(
        lambda: (lambda s: s if s == wanted else None)(
            selection_pictures(browser)),
        "the selection page to show %s" % wanted, 30)
    heading = browser.find("h1").text()
    check("View Selection holiday" in heading, "heading %r" % heading)
    return shown


def tick(browser, value):
    box = browser.find('input[type="checkbox"][value="%s"]' % value)
    box.click()
    check(box.property("checked"), "the box of %s is not ticked" % value)


def open_actions(browser):
    if not visible(browser, "act"):
        browser.link("[+]").click()
    wait_until(lambda: visible(browser, "act"), "the actions block to show",
               10)


def choose(browser, select_name, value):
    browser.find('select[name="%s"] option[value="%s"]' %
                 (select_name, value)).click()


def walk_catalogue(browser, base):
    say("- directory pages and thumbnails")
    browser.go(base + "/")
    browser.wait_images_loaded()
    check("Digital Pictures" in browser.find("h1").text(), "no heading")
    browser.screenshot("root-directory")
    browser.link("Trips").click()
    browser.wait_for_url("/Trips/")
    thumbnails = sized_images(browser, 20000)
    # The pictures come in the order of the directory listing.
    order = [t[0].split("?")[0] for t in thumbnails]
    check(sorted(order) == PICTURES,
          "thumbnails of the directory page: %s" % thumbnails)
    for src, w, h in thumbnails:
        check(near(w * h, 20000), "thumbnail %s is %dx%d" % (src, w, h))
        check(abs(w / h - WIDTH / HEIGHT) < 0.05,
              "thumbnail %s lost its proportions" % src)
    check(browser.link("Beach") is not None, "no sub-directory link")
    browser.screenshot("directory")

    say("- picture page, next and previous")
    first, second, third = order[:3]
    browser.find('a[href="%s?template=image.tpl"]' % second).click()
    browser.wait_for_url(second + "?template=image.tpl")
    check(browser.title() == "View Images", "title %r" % browser.title())
    big = sized_images(browser, 600000)
    check(
        len(big) == 1 and big[0][0] == second + "?size=600000" and
        near(big[0][1] * big[0][2], 600000), "picture of 600000: %s" % big)
    small = [i[0] for i in sized_images(browser, 10000)]
    check(small == [n + "?size=10000" for n in (first, second, third)],
          "small pictures of the picture page: %s" % small)
    browser.screenshot("picture")
    browser.find('a[title="Next >>"]').click()
    browser.wait_for_url(third + "?template=image.tpl")
    browser.wait_images_loaded()
    browser.find('a[title="<< Previous"]').click()
    browser.wait_for_url(second + "?template=image.tpl")
    browser.find('a[title="<< Previous"]').click()
    browser.wait_for_url(first + "?template=image.tpl")
    browser.wait_images_loaded()
    check(not browser.find_all('a[title="<< Previous"]'),
          "the first picture has a previous link")
    # The big picture links to the full-size file.
    browser.find('a[href="%s"]' % first)
    browser.find('a[title="^ back to thumbnails ^"]').click()
    browser.wait_for_url("/Trips/")
    check(browser.url().endswith("/Trips/"), "back to %s" % browser.url())
    return order


def walk_selections(browser, base, order):
    say("- a selection from ticked pictures")
    browser.wait_images_loaded()
    check(not browser.find_all('select[name="name"]'),
          "a selection list box before any selection")
    # Ticked boxes are sent, and so stored, in page order.
    ticked = [order[0], order[2], order[3]]
    for name in reversed(ticked):
        tick(browser, name)
    open_actions(browser)
    browser.find('input[name="newselection"]').type("holiday")
    browser.find('input[type="submit"][value="create"]').click()
    browser.wait_for_url("selection?list=&name=holiday")
    expect_selection(browser, ticked)
    browser.screenshot("selection-created")

    say("- added to from the directory page")
    browser.link("Back to thumbnails").click()
    browser.wait_for_url("/Trips/")
    browser.wait_images_loaded()
    tick(browser, order[5])
    open_actions(browser)
    choose(browser, "name", "holiday")
    browser.find('input[type="submit"][value="add"]').click()
    wait_until(lambda: "selection?list=&name=holiday" in browser.url(),
               "the selection page after the addition", 30)
    expect_selection(browser, ticked + [order[5]])

    say("- added to from a picture page")
    browser.go(base + "/Trips/%s?template=image.tpl" % order[6])
    browser.wait_images_loaded()
    choose(browser, "name", "holiday")
    browser.find('form[name="selection"] input[value="add"]').click()
    browser.wait_for_url("selection?list=&name=holiday")
    five = ticked + [order[5], order[6]]
    expect_selection(browser, five)

    say("- the list of selections")
    browser.link("Back to thumbnails").click()
    browser.wait_for_url("/Trips/")
    browser.link("View Selections").click()
    browser.wait_for_url("selection?list=")
    check(browser.title() == "Selection list", "title %r" % browser.title())
    browser.screenshot("selection-list")
    browser.link("holiday").click()
    browser.wait_for_url("selection?list=&name=holiday")
    expect_selection(browser, five)
    browser.screenshot("selection")

    say("- a picture removed")
    browser.find('form[name="delselection"] input[value="/Trips/%s"]' %
                 five[1]).click()
    browser.find('input[type="submit"][value="remove"]').click()
    four = five[:1] + five[2:]
    expect_selection(browser, four)
    browser.screenshot("selection-removed")

    say("- the selection at 2M pixels and at full size")
    browser.link("View Selection in 2m pixels").click()
    browser.wait_for_url("selection_2m.tpl")
    check(browser.title() == "Viewing the selection at 2M Pixels resolution",
          "title %r" % browser.title())
    large = sized_images(browser, 2000000)
    check([resolved(browser, i[0]) for i in large] ==
          ["/Trips/%s?size=2000000" % n for n in four],
          "pictures of the 2M page: %s" % large)
    for src, w, h in large:
        check(near(w * h, 2000000), "%s is %dx%d" % (src, w, h))
    browser.screenshot("selection-2m")
    browser.go(base + "/Trips/selection?list=&name=holiday")
    browser.wait_images_loaded()
    browser.link("View Selection in Full Resolution").click()
    browser.wait_for_url("selection_full.tpl")
    full = [i for i in browser.wait_images_loaded() if "/Trips/" in i[0]]
    check([(resolved(browser, i[0]), i[2], i[3]) for i in full
          ] == [("/Trips/" + n, WIDTH, HEIGHT) for n in four],
          "pictures of the full-size page: %s" % full)
    return four


def other_sites(browser, base):
    say("- the session cookie, and a command from another site's page")
    browser.go(base + "/Trips/")
    browser.wait_images_loaded()
    cookies = {c["name"]: c for c in browser.cookies()}
    session = cookies.get("AWS")
    check(session is not None and session.get("httpOnly") is True,
          "the session cookie is not HttpOnly: %r" % session)
    check(session.get("sameSite") == "Lax",
          "the session cookie is not SameSite=Lax: %r" % session)
    # A page of another origin (here an opaque one) sends the browser to a
    # command that would change the selections: refused, nothing changed.
    target = (base + "/Trips/selection?cmd=create&newselection=intruder"
              "&img_1=" + PICTURES[0])
    page = "<p>elsewhere</p><script>location.href = %s;</script>" % (
        json.dumps(target))
    browser.go("data:text/html," + urllib.parse.quote(page))
    browser.wait_for_url("newselection=intruder")
    check(
        page_status(browser) == 403 and
        "cross-site request refused" in body_text(browser),
        "a command from another site: %s %r" %
        (page_status(browser), body_text(browser)[:300]))
    browser.screenshot("cross-site-refused")
    # The list shows what the site's own pages made above (create, add,
    # remove), not what the other site asked for.
    browser.go(base + "/Trips/")
    browser.wait_images_loaded()
    browser.link("View Selections").click()
    browser.wait_for_url("selection?list=")
    text = body_text(browser)
    check("holiday" in text and "intruder" not in text,
          "selections after the refusal: %r" % text[:300])


def send_by_mail(browser, base, service, names):
    say("- the selection sent by e-mail")
    try:
        mail = Mail_Server()
    except Skip as reason:
        say("  SKIPPED (only this step): %s" % reason)
        return
    with mail:
        browser.go(base + "/Trips/selection?list=&name=holiday")
        browser.wait_images_loaded()
        send_form = 'form[name="selection"] '
        browser.find(send_form + 'input[name="to"]').type("friend@example.org")
        browser.find(send_form + 'textarea[name="msg"]').type(
            "Pictures of the trip")
        choose(browser, "size", "600000")
        browser.find(send_form + 'input[type="submit"][value="send"]').click()
        # The answer is a redirect page back to the selection.
        wait_until(
            lambda: "cmd=send" not in browser.url() and "name=holiday" in
            browser.url() and browser.ready(),
            "the selection page after sending (%s)" % browser.url(), 120)
        messages = wait_until(mail.received, "the message to arrive", 30)
        check(len(messages) == 1, "%d messages" % len(messages))
        message = messages[0]
        check(message["X-Envelope-To"] == "friend@example.org",
              "sent to %r" % message["X-Envelope-To"])
        check(message["Subject"] == "holiday",
              "subject %r" % message["Subject"])
        parts = [p for p in message.walk() if not p.is_multipart()]
        texts = [p for p in parts if p.get_filename() is None]
        body = texts[0].get_payload(decode=True) if len(texts) == 1 else None
        check(body is not None and body.strip() == b"Pictures of the trip",
              "body part: %r" % [t.get_payload() for t in texts])
        attachments = [p for p in parts if p.get_filename() is not None]
        check([a.get_filename() for a in attachments] == names,
              "attachments %s" % [a.get_filename() for a in attachments])
        for a in attachments:
            size = jpeg_size(a.get_payload(decode=True))
            check(size is not None and near(size[0] * size[1], 600000),
                  "attachment %s is %s" % (a.get_filename(), size))
        check("Sending Email" in service.log(), "no mail line in the log")
    browser.wait_images_loaded()
    browser.screenshot("selection-sent")


def walk_security(program, directory, artifacts):
    say("- Digest login and path rights")
    service = Service(program, os.path.join(directory, "secure"))
    make_tree(service.pictures)
    service.configure(body='  <SECURITY>\n'
                      '    <USER name="guest" password="secret" '
                      'allow="^/Trips/"/>\n'
                      '  </SECURITY>\n')
    service.start()
    try:
        with webdriver.Browser(artifacts) as browser:
            browser.shots = 50
            base = "127.0.0.1:%d" % service.port
            browser.go("http://%s/Trips/" % base)
            text = body_text(browser)
            check(page_status(browser) == 401 and
                  "Digital Pictures" not in text,
                  "served without credentials: %s %r" %
                  (page_status(browser), text[:300]))
            browser.screenshot("no-credentials")
            browser.go("http://guest:wrong@%s/Trips/" % base)
            check(page_status(browser) == 401 and
                  "Digital Pictures" not in body_text(browser),
                  "served with a wrong password")
            wait_until(
                lambda: "user guest has given a wrong password" in service.log(
                ), "the wrong-password line in the log", 10)

            browser.go("http://guest:secret@%s/Trips/" % base)
            browser.wait_for_url("/Trips/")
            check(page_status(browser) == 200,
                  "status %s after login" % page_status(browser))
            thumbnails = sized_images(browser, 20000)
            check(len(thumbnails) == len(PICTURES),
                  "thumbnails after login: %s" % thumbnails)
            browser.screenshot("logged-in")
            # The session is authenticated now: links work without
            # credentials.
            browser.find('a[href="IMG_0005.JPG?template=image.tpl"]').click()
            browser.wait_for_url("IMG_0005.JPG?template=image.tpl")
            check(len(sized_images(browser, 600000)) == 1,
                  "no picture on the picture page after login")
            browser.go("http://%s/Private/" % base)
            check(
                page_status(browser) == 403 and
                body_text(browser).strip() == "forbidden access",
                "outside the rights: %s %r" %
                (page_status(browser), body_text(browser)[:300]))
            browser.go("http://%s/Private/secret.jpg" % base)
            check(
                page_status(browser) == 403 and
                body_text(browser).strip() == "forbidden access",
                "picture outside the rights: %s %r" %
                (page_status(browser), body_text(browser)[:300]))
            browser.screenshot("forbidden")
        service.stop()
    finally:
        service.ensure_ended()


def walk_hotplug(program, directory, artifacts):
    say("- the console host under its URL prefix")
    start = os.path.join(directory, "hotplug")
    make_tree(os.path.join(start, "pictures"))
    port = free_port()
    with open(os.path.join(start, "pelmor.xml"), "w") as f:
        f.write('<SERVER port="%d" prefetch_thumbnails="false">\n'
                '  <FILECATALOG mountedpoint="/" root="./pictures"/>\n'
                '</SERVER>\n' % port)
    with open(os.path.join(start, "hotplug_pelmor.ini"), "w") as f:
        f.write("Server_Host 127.0.0.1\n")
    output_path = os.path.join(directory, "hotplug-output.txt")
    with open(output_path, "wb") as output:
        # No main server listens on the register port: the registration
        # fails with a line and the module serves its own port.
        process = subprocess.Popen(
            [program, "127.0.0.1", "photos",
             str(free_port())],
            cwd=start,
            stdin=subprocess.PIPE,
            stdout=output,
            stderr=subprocess.STDOUT)
    try:
        base = "http://127.0.0.1:%d/photos" % port
        with webdriver.Browser(artifacts) as browser:
            browser.shots = 70

            def serving():
                if process.poll() is not None:
                    raise Failure("hotplug_pelmor ended: " +
                                  open(output_path).read()[-3000:])
                try:
                    browser.go(base + "/Trips/")
                except Failure:
                    return False
                return "Digital Pictures" in body_text(browser)

            wait_until(serving, "hotplug_pelmor to serve", 30)
            thumbnails = sized_images(browser, 20000)
            check(len(thumbnails) == len(PICTURES),
                  "thumbnails under the prefix: %s" % thumbnails)
            browser.screenshot("hotplug-directory")
            order = [t[0].split("?")[0] for t in thumbnails]
            browser.find('a[href="%s?template=image.tpl"]' % order[2]).click()
            browser.wait_for_url("/photos/Trips/%s?template=" % order[2])
            check(len(sized_images(browser, 600000)) == 1,
                  "no picture on the picture page under the prefix")
            browser.find('a[title="Next >>"]').click()
            browser.wait_for_url("/photos/Trips/%s?template=" % order[3])
            browser.wait_images_loaded()
            browser.screenshot("hotplug-picture")
            # A selection page under the prefix shows its pictures too.
            browser.go(base + "/Trips/selection?cmd=create&newselection=p&img_1=" +
                       urllib.parse.quote(order[0]))
            browser.go(base + "/Trips/selection?list=&name=p")
            shown = [resolved(browser, i[0]).split("?")[0]
                     for i in sized_images(browser, 50000)]
            check(shown == ["/photos/Trips/" + order[0]],
                  "selection under the prefix shows %s" % shown)
            browser.screenshot("hotplug-selection")
        process.stdin.write(b"Q")
        process.stdin.close()
        try:
            status = process.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("hotplug_pelmor did not end after Q")
        text = open(output_path, encoding="utf-8", errors="replace").read()
        check(status == 0,
              "hotplug_pelmor ended with %s: %s" % (status, text[-3000:]))
        for mark in ("ERROR: AddressSanitizer", "runtime error:",
                     "ERROR: LeakSanitizer"):
            check(mark not in text, "sanitizer report: " + text[-6000:])
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def main():
    if len(sys.argv) != 4:
        raise Failure(__doc__)
    server_program, hotplug_program, artifacts = sys.argv[1:]
    webdriver.check_installed()
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)
    directory = tempfile.mkdtemp(prefix="pelmor_e2e_browser.")
    service = Service(server_program, os.path.join(directory, "open"))
    browser = None
    try:
        make_tree(service.pictures)
        service.configure(extra_attributes='email_smtp_server="127.0.0.1" '
                          'email_sender_name="Pelmor" '
                          'email_sender_address="pelmor@example.org"')
        service.start()
        base = "http://127.0.0.1:%d" % service.port
        browser = webdriver.Browser(artifacts)
        order = walk_catalogue(browser, base)
        names = walk_selections(browser, base, order)
        other_sites(browser, base)
        send_by_mail(browser, base, service, names)
        browser.close()
        browser = None
        service.stop()
        walk_security(server_program, directory, artifacts)
        walk_hotplug(hotplug_program, directory, artifacts)
    except Failure:
        if browser is not None:
            try:
                browser.screenshot("failure")
                with open(os.path.join(artifacts, "failure.html"), "w") as f:
                    f.write(browser.source())
                say("page at the failure: %s (see %s)" % (browser.url(),
                                                          artifacts))
            except Failure:
                pass
        say("server log (end):\n" + service.log()[-4000:])
        raise
    finally:
        if browser is not None:
            browser.close()
        service.ensure_ended()
        shutil.rmtree(directory, ignore_errors=True)
    say("screenshots in %s" % artifacts)


if __name__ == "__main__":
    sys.exit(run_main(main))
