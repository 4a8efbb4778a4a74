"""Helpers of the whole-system tests.

Picture trees made on the spot (cjpeg), the service program run in a
directory of its own under a notify socket (as the service manager runs it),
plain HTTP with the session cookie, and a mail server on 127.0.0.1:25 that
takes turns with the other mail tests through a lock file.

Everything stays on 127.0.0.1. Every wait is bounded and polls a condition.
"""

import email
import email.policy
import fcntl
import http.client
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TIMEOUT = 60.0
POLL = 0.05

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:", "AddressSanitizer:DEADLYSIGNAL")


class Failure(Exception):
    """A check of a whole-system test that did not hold."""


class Skip(Exception):
    """A step that cannot run on this machine (the reason says why)."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def say(text):
    print(text, flush=True)


def wait_until(predicate, what, timeout=TIMEOUT):
    """Polls predicate until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" %
                          (timeout, what))
        time.sleep(POLL)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Pictures ------------------------------------------------------------------


def _pattern_ppm(width, height, seed):
    # Diagonal colour bands: each row is the row above shifted by one pixel,
    # so the picture is made from slices of one long run.
    run = bytearray()
    for i in range(width + height):
        run += bytes(((i * 3 + seed * 41) & 255, (i * 5 + seed * 97) & 255,
                      (255 - i * 2 - seed * 13) & 255))
    rows = [bytes(run[3 * y:3 * (y + width)]) for y in range(height)]
    return b"P6\n%d %d\n255\n" % (width, height) + b"".join(rows)


def _noise_ppm(width, height):
    return b"P6\n%d %d\n255\n" % (width, height) + os.urandom(width * height *
                                                              3)


def write_jpeg(path, width, height, seed=1, quality=85, noise=False):
    """Writes a JPEG of width x height pixels to path (directories made)."""
    if shutil.which("cjpeg") is None:
        raise Failure("cjpeg is missing: tools/install_deps.sh installs "
                      "libjpeg-turbo-progs")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ppm = _noise_ppm(width, height) if noise else _pattern_ppm(
        width, height, seed)
    subprocess.run(["cjpeg", "-quality", str(quality), "-outfile", path],
                   input=ppm,
                   check=True)


def jpeg_size(data):
    """(width, height) of JPEG bytes, or None when they are not a JPEG."""
    if len(data) < 4 or data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 4 <= len(data):
        if data[at] != 0xFF:
            return None
        marker = data[at + 1]
        if marker == 0xFF:
            at += 1
            continue
        length = int.from_bytes(data[at + 2:at + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height = int.from_bytes(data[at + 5:at + 7], "big")
            width = int.from_bytes(data[at + 7:at + 9], "big")
            return width, height
        at += 2 + length
    return None


def is_whole_jpeg(data):
    return jpeg_size(data) is not None and data[-2:] == b"\xff\xd9"


# HTTP ----------------------------------------------------------------------


class Answer:

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return "<%d %s %r>" % (self.status, self.headers.get("content-type"),
                               self.body[:200])


def get(port, path, cookie=None, timeout=TIMEOUT, method="GET"):
    """One request to 127.0.0.1:port; cookie is the session id or None."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Cookie": "AWS=" + cookie} if cookie else {}
        connection.request(method, path, headers=headers)
        response = connection.getresponse()
        body = response.read()
        return Answer(response.status,
                      {k.lower(): v
                       for k, v in response.getheaders()}, body)
    finally:
        connection.close()


def session_cookie(answer):
    """The session id that an answer's Set-Cookie gives, or None."""
    value = answer.headers.get("set-cookie", "")
    for part in value.split(";"):
        part = part.strip()
        if part.startswith("AWS="):
            return part[4:]
    return None


# The service program ---------------------------------------------------------


def running_as_root():
    return os.geteuid() == 0


class Service:
    """pelmor_server with a directory of its own, as the service manager runs
    it: the program (a hard link, else a copy) in bin/, which is also its
    working directory and holds "pelmor.xml", its log and its thumbnail
    databases; started from start/, which holds the web library's ini file
    that keeps it on 127.0.0.1; told a notify socket.

    With user set (a uid, only as root), the program runs as that user and
    the directories are given to it, so that file modes bind it."""

    READY = "READY=1\nSTATUS=RUNNING"
    STOPPED = "STOPPING=1\nSTATUS=STOPPED"

    def __init__(self, program, directory, user=None, environment=None):
        self.directory = directory
        self.environment = environment or {}
        self.bin = os.path.join(directory, "bin")
        self.start_dir = os.path.join(directory, "start")
        self.pictures = os.path.join(self.bin, "pictures")
        self.user = user
        self.port = None
        self.process = None
        self.notify = None
        self.notify_dir = None
        self.runs = 0
        self.log_start = 0
        os.makedirs(self.pictures, exist_ok=True)
        os.makedirs(self.start_dir, exist_ok=True)
        self.program = os.path.join(self.bin, "pelmor_server")
        try:
            os.link(program, self.program)
        except OSError:
            shutil.copy2(program, self.program)
        with open(os.path.join(self.start_dir, "aws.ini"), "w") as f:
            f.write("Server_Host 127.0.0.1\n")

    def configure(self, port=None, connections=4, debug=True, prefetch=True,
                  extra_attributes="", body=""):
        """Writes pelmor.xml: the pictures of bin/pictures mounted at "/"."""
        self.port = port or free_port()
        with open(os.path.join(self.bin, "pelmor.xml"), "w") as f:
            f.write('<SERVER port="%d" child_processes="%d" rootpoint="./" '
                    'thumbnail_directory="./" debug="%s" '
                    'prefetch_thumbnails="%s" %s>\n'
                    '  <FILECATALOG mountedpoint="/" root="./pictures"/>\n'
                    '%s</SERVER>\n' %
                    (self.port, connections, "true" if debug else "false",
                     "true" if prefetch else "false", extra_attributes, body))

    def give_to_user(self):
        """Hands every file and directory but the program to self.user."""
        if self.user is None:
            return
        os.chmod(self.directory, 0o755)
        for top, dirs, files in os.walk(self.directory):
            os.chown(top, self.user, self.user)
            for name in files:
                path = os.path.join(top, name)
                if path != self.program:  # shared with the build tree
                    os.chown(path, self.user, self.user)

    def _command(self):
        if self.user is None:
            return [self.program]
        return [
            "setpriv", "--reuid=%d" % self.user, "--regid=%d" % self.user,
            "--clear-groups", "--", self.program
        ]

    def start(self, expect_ready=True):
        """Starts the program; waits for its running report and its port."""
        self.give_to_user()
        self.runs += 1
        self.log_start = len(self.log())
        self.notify_dir = tempfile.mkdtemp(prefix="pelmor_e2e_notify.")
        os.chmod(self.notify_dir, 0o755)
        address = os.path.join(self.notify_dir, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(address)
        os.chmod(address, 0o666)
        self.output_path = os.path.join(self.directory,
                                        "output.%d.txt" % self.runs)
        environment = dict(os.environ, NOTIFY_SOCKET=address)
        environment.update(self.environment)
        with open(self.output_path, "wb") as output:
            self.process = subprocess.Popen(self._command(),
                                            cwd=self.start_dir,
                                            env=environment,
                                            stdin=subprocess.DEVNULL,
                                            stdout=output,
                                            stderr=subprocess.STDOUT)
        if not expect_ready:
            return
        report = self.receive(30)
        check(report == self.READY,
              "pelmor_server did not report running (%r); output: %s\nlog: %s"
              % (report, self.output(), self.log()[-3000:]))
        wait_until(self._answers, "pelmor_server to answer on port %d" %
                   self.port)

    def _answers(self):
        if self.process.poll() is not None:
            raise Failure("pelmor_server ended while starting (status %s): "
                          "%s\nlog: %s" % (self.process.returncode,
                                           self.output(), self.log()[-3000:]))
        try:
            get(self.port, "/image.css", timeout=5)
            return True
        except OSError:
            return False

    def receive(self, timeout):
        """The next notify datagram as text, None after timeout seconds."""
        ready, _, _ = select.select([self.notify], [], [], timeout)
        if not ready:
            return None
        return self.notify.recv(65536).decode("utf-8", "replace").strip("\n")

    def _close_notify(self):
        if self.notify is not None:
            self.notify.close()
            self.notify = None
            shutil.rmtree(self.notify_dir, ignore_errors=True)

    def wait_exit(self, timeout=TIMEOUT):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("pelmor_server did not end within %.0f s" % timeout)

    def stop(self):
        """The service manager's stop; checks a clean end."""
        self.process.send_signal(signal.SIGTERM)
        report = self.receive(30)
        status = self.wait_exit()
        self._close_notify()
        check(report == self.STOPPED,
              "no stopped report after the stop (%r)" % report)
        check(status == 0, "pelmor_server ended with status %s: %s" %
              (status, self.output()[-3000:]))
        self.check_clean()

    def kill(self):
        """SIGKILL, as a crash or a power cut would end it."""
        self.process.send_signal(signal.SIGKILL)
        self.wait_exit()
        self._close_notify()

    def ensure_ended(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._close_notify()

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise Failure("no VmRSS for pid %d" % self.process.pid)

    def log(self):
        try:
            with open(os.path.join(self.bin, "pelmor.service.log"),
                      encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def run_log(self):
        """The log lines written since the last start."""
        return self.log()[self.log_start:]

    def output(self):
        try:
            with open(self.output_path, encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except (AttributeError, FileNotFoundError):
            return ""

    def check_clean(self):
        """No sanitizer report in the program's output or log."""
        for text in (self.output(), self.log()):
            for mark in SANITIZER_MARKS:
                check(mark not in text,
                      "sanitizer report from pelmor_server:\n" + text[-6000:])

    def get(self, path, cookie=None, timeout=TIMEOUT):
        return get(self.port, path, cookie=cookie, timeout=timeout)


def nobody_uid():
    """A uid to run the program under so that file modes bind it, when this
    runs as root and setpriv is there; None otherwise."""
    if not running_as_root() or shutil.which("setpriv") is None:
        return None
    return 65534


# Mail ------------------------------------------------------------------------

# Must stay the lock of the other mail tests: they all want port 25.
PORT_25_LOCK = "/tmp/pelmor_selection_mail_port25.lock"

# Shared with the C++ mail tests: see its description of what it keeps.
MAIL_SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                  os.pardir, "support", "smtp_server.py")


class Mail_Server:
    """An SMTP server on 127.0.0.1:25 that keeps each message it accepts.
    Holds the port-25 lock while it lives. Raises Skip when the port is
    taken by something else."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="pelmor_e2e_mail.")
        self.messages = os.path.join(self.directory, "messages")
        os.makedirs(self.messages)
        self.lock = open(PORT_25_LOCK, "a+")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", MAIL_SERVER_SCRIPT, self.messages, "25"],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        ready, _, _ = select.select([self.process.stdout], [], [], TIMEOUT)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("ready"):
            self.close()
            if line.startswith("busy"):
                raise Skip("port 25 of 127.0.0.1 is taken: " + line.strip())
            raise Failure("the mail server did not start: %r" % line)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process.stdout.close()
        self.lock.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def received(self):
        """The messages received so far, parsed, in order; each with its
        envelope recipients in an X-Envelope-To header."""
        # msgN.txt comes last, once msgN.eml is complete.
        names = sorted((n[:-4] for n in os.listdir(self.messages)
                        if n.endswith(".txt")),
                       key=lambda n: int(n[3:]))
        result = []
        for name in names:
            base = os.path.join(self.messages, name)
            with open(base + ".txt", "rb") as f:
                to = f.readline().rstrip(b"\n")[len(b"to="):]
            with open(base + ".eml", "rb") as f:
                raw = f.read()
            result.append(
                email.message_from_bytes(b"X-Envelope-To: " + to + b"\r\n" +
                                         raw, policy=email.policy.compat32))
        return result


def run_main(main):
    """Runs main(); prints the outcome; returns the exit status."""
    try:
        main()
    except Failure as failure:
        say("FAILED: %s" % failure)
        return 1
    say("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit("a module of the whole-system tests, not a test")
