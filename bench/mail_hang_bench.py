#!/usr/bin/python3
"""How long a page takes while mailings wait on a relay that never greets.

Usage: bench/mail_hang_bench.py PELMOR_SERVER [MAILINGS [PAGE_WAIT]]

Starts the program with three workers (prefetch off, debug off) and a mail
server on 127.0.0.1:25 that takes each connection and never says a word
(needs root for the port; waits for the other mail users' lock). Sends
MAILINGS (4) mailings of a selection at once, waits until the relay holds
a connection, then asks for the directory page and prints how long it took
(at most PAGE_WAIT seconds, 120) and what each mailing answered, and after
how long.
"""

import fcntl
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(
    0,
    os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                 "tests", "e2e"))

from e2e_support import (PORT_25_LOCK, Service, check,  # noqa: E402
                         say, session_cookie, write_jpeg, get)


class Silent_Relay:
    """Takes connections on 127.0.0.1:25 and never answers."""

    def __init__(self):
        self.lock = open(PORT_25_LOCK, "a+")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 25))
        self.listener.listen(16)
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()
        self.lock.close()


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    program = argv[1]
    mailings = int(argv[2]) if len(argv) > 2 else 4
    page_wait = float(argv[3]) if len(argv) > 3 else 120
    directory = tempfile.mkdtemp(prefix="pelmor_bench_hang.")
    service = Service(program, directory)
    relay = Silent_Relay()
    try:
        write_jpeg(os.path.join(service.pictures, "album", "p.jpg"), 64, 48)
        service.configure(
            connections=3,
            debug=False,
            prefetch=False,
            extra_attributes='email_smtp_server="127.0.0.1" '
            'email_sender_address="bench@example.org"')
        service.start()
        cookie = session_cookie(service.get("/album/"))
        check(cookie is not None, "no session cookie")
        answer = service.get(
            "/album/selection?cmd=create&newselection=s&img_1=p.jpg", cookie)
        check(answer.status == 200, "selection: %r" % answer)
        results = [None] * mailings
        started = time.monotonic()

        def send(k):
            try:
                answer = service.get(
                    "/album/selection?cmd=send&name=s&to=a@example.org"
                    "&size=20000", cookie, timeout=300)
                results[k] = (time.monotonic() - started, answer.status,
                              answer.text()[:120])
            except Exception as error:  # noqa: BLE001
                results[k] = (time.monotonic() - started, None, repr(error))

        threads = [
            threading.Thread(target=send, args=(k, )) for k in range(mailings)
        ]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 20
        while not relay.connections and time.monotonic() < deadline:
            time.sleep(0.01)
        page_start = time.monotonic()
        try:
            page = get(service.port, "/album/", timeout=page_wait)
            page_text = "status %d" % page.status
        except Exception as error:  # noqa: BLE001
            page_text = repr(error)
        say("page while %d mailings wait: %.3f s (%s)" %
            (mailings, time.monotonic() - page_start, page_text))
        relay_open = len(relay.connections)
        for thread in threads:
            thread.join()
        say("relay connections taken: %d" % relay_open)
        for k, (when, status, text) in enumerate(results):
            say("mailing %d: %s after %.1f s: %s" % (k + 1, status, when, text))
    finally:
        service.ensure_ended()
        relay.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
