#!/usr/bin/python3
"""Whether a flood whose cookies come back ends a victim's session, how long
it takes, and the resident size of pelmor_server meanwhile.

Usage: bench/session_holder_flood_bench.py PELMOR_SERVER KIND SESSIONS

Starts the program (debug and prefetch off, the store's own bounds) on one
folder "Trips" with one picture. A victim on 127.0.0.1 signs in as "guest"
(with accounts) or makes a selection (without), sends its cookie back once,
and then waits while the flood makes SESSIONS sessions over 4 keep-alive
connections; then the victim asks its page once more. KIND:

  selections           without accounts, from 127.0.0.2: each session's
                       cookie comes back with a selection of 240 names of
                       4 KB (two requests a session);
  selections-accounts  the same, signed in as "guest", the victim's own
                       account (three requests a session);
  pictures             with accounts, from 127.0.0.1: "low" signs in and its
                       cookie comes back adding one picture (two requests);
  refused              with accounts: "shut", who may see nothing, signs in
                       again and again (one request, answered 403).

Prints the requests and seconds of the flood, the answers that set a
cookie, the peak resident size, and whether the victim's session and
selection were still there. Build in Release for figures.
"""

import hashlib
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))

from e2e_support import Service, write_jpeg  # noqa: E402

REALM = "Authentification de l'utilisateur"
DIRECTORY = "/Trips/"
THREADS = 4


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_field(user, password, nonce, target, count):
    nc = "%08x" % count
    response = md5("%s:%s:%s:c1:auth:%s" %
                   (md5("%s:%s:%s" % (user, REALM, password)), nonce, nc,
                    md5("GET:" + target)))
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", '
            'uri="%s", qop=auth, nc=%s, cnonce="c1", response="%s"\r\n' %
            (user, REALM, nonce, target, nc, response))


class Connection:
    """One keep-alive connection from `source`; reopened when closed."""

    def __init__(self, port, source):
        self.port = port
        self.source = source
        self.sock = None
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise OSError("closed")
        self.buffer += data

    def ask(self, head, body=b""):
        """(status, head text, body) of one exchange."""
        for attempt in (0, 1):
            try:
                if self.sock is None:
                    self.sock = socket.create_connection(
                        ("127.0.0.1", self.port), 60, (self.source, 0))
                    self.buffer = b""
                self.sock.sendall(head.encode() + b"\r\n" + body)
                while b"\r\n\r\n" not in self.buffer:
                    self._fill()
                answer, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
                text = answer.decode("latin-1")
                length = 0
                for line in text.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.lower() == "content-length":
                        length = int(value)
                while len(self.buffer) < length:
                    self._fill()
                content, self.buffer = (self.buffer[:length],
                                        self.buffer[length:])
                if "connection: close" in text.lower():
                    self.sock.close()
                    self.sock = None
                return int(text.split()[1]), text, content
            except OSError:
                if self.sock is not None:
                    self.sock.close()
                self.sock = None
                if attempt:
                    raise
        raise OSError("unreachable")


def get(target, fields=""):
    return "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s" % (target, fields)


def cookie_of(head):
    for line in head.split("\r\n"):
        if line.lower().startswith("set-cookie: aws="):
            return line.split("=", 1)[1].split(";")[0]
    return ""


def nonce_of(connection):
    _, head, _ = connection.ask(get(DIRECTORY))
    return head.split('nonce="', 1)[1].split('"', 1)[0]


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    program, kind, sessions = argv[1], argv[2], int(argv[3])
    accounts = kind != "selections"
    directory = tempfile.mkdtemp(prefix="pelmor_bench_holders.")
    service = Service(program, directory)
    try:
        write_jpeg(os.path.join(service.pictures, "Trips", "a.jpg"), 64, 48)
        body = ('  <SECURITY><USER name="guest" password="secret" allow=".*"/>'
                '<USER name="low" password="low" allow="^/Trips/$"/>'
                '<USER name="shut" password="shut" allow="^/nowhere/$"/>'
                '</SECURITY>\n' if accounts else "")
        service.configure(connections=8, debug=False, prefetch=False,
                          body=body)
        service.start()
        pid = service.process.pid
        port = service.port

        victim = Connection(port, "127.0.0.1")
        make_kept = DIRECTORY + "selection?cmd=create&newselection=kept&img_1=a.jpg"
        if accounts:
            nonce = nonce_of(victim)
            _, head, _ = victim.ask(
                get(DIRECTORY, digest_field("guest", "secret", nonce,
                                            DIRECTORY, 1)))
            cookie = cookie_of(head)
            victim.ask(get(make_kept, "Cookie: AWS=%s\r\n" % cookie))
        else:
            _, head, _ = victim.ask(get(make_kept))
            cookie = cookie_of(head)
        status, _, page = victim.ask(
            get(DIRECTORY, "Cookie: AWS=%s\r\n" % cookie))
        assert status == 200 and b"kept" in page, "no victim session"

        form = "cmd=create&newselection=big" + "".join(
            "&img_%d=%s%d.jpg" % (k, chr(ord("a") + k % 26) * 4000, k)
            for k in range(240))
        peak = [resident_mib(pid)]
        start_size = peak[0]
        counts = {"requests": 0, "cookies": 0}
        lock = threading.Lock()
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                peak[0] = max(peak[0], resident_mib(pid))
                time.sleep(0.1)

        def flood(index):
            source = "127.0.0.1" if kind in ("pictures", "refused") else \
                "127.0.0.2"
            connection = Connection(port, source)
            requests = cookies = 0
            count = 0
            nonce = ""
            if accounts:
                nonce = nonce_of(connection)
                requests += 1
            for _ in range(index, sessions, THREADS):
                if kind == "selections":
                    _, head, _ = connection.ask(get(DIRECTORY))
                else:
                    user = {"pictures": "low", "refused": "shut"}.get(
                        kind, "guest")
                    count += 1
                    _, head, _ = connection.ask(
                        get(DIRECTORY, digest_field(user, user if user !=
                                                    "guest" else "secret",
                                                    nonce, DIRECTORY, count)))
                requests += 1
                flood_cookie = cookie_of(head)
                if flood_cookie:
                    cookies += 1
                if not flood_cookie or kind == "refused":
                    continue
                with_cookie = "Cookie: AWS=%s\r\n" % flood_cookie
                if kind == "pictures":
                    connection.ask(
                        get(DIRECTORY + "selection?name=f&add=p.jpg",
                            with_cookie))
                else:
                    connection.ask(
                        "POST %sselection HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: %d\r\n%s" %
                        (DIRECTORY, len(form), with_cookie), form.encode())
                requests += 1
            with lock:
                counts["requests"] += requests
                counts["cookies"] += cookies

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        started = time.monotonic()
        threads = [threading.Thread(target=flood, args=(k,))
                   for k in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        took = time.monotonic() - started
        stop.set()
        watcher.join()
        status, head, page = victim.ask(
            get(DIRECTORY, "Cookie: AWS=%s\r\n" % cookie))
        kept = status == 200 and b"kept" in page and not cookie_of(head)
        print("%s: %d sessions, %d requests in %.1f s, %d cookies set; "
              "RSS %.0f -> peak %.0f MiB; victim %s (status %d)" %
              (kind, sessions, counts["requests"], took, counts["cookies"],
               start_size, peak[0], "kept" if kept else "LOST", status),
              flush=True)
        service.stop()
        return 0
    finally:
        service.ensure_ended()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
