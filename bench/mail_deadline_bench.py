#!/usr/bin/python3
"""How long mailings take, how much work a refusal costs, and how many bytes
one client gets through to the mail server in a minute.

Usage: bench/mail_deadline_bench.py PELMOR_SERVER [CASE ...]

Starts the program (three workers, prefetch off, debug off, scales
"600000,20000") with a mail server on 127.0.0.1:25 that accepts everything
at once and counts what it receives (needs root for the port; waits for the
other mail users' lock). The cases (all of them when none is named):

  forty      40 copies of a 24 MP picture to 10 recipients at size=30000
  thousand   1,000 copies of a 14 MB picture to 1 recipient at size=1000
  refusal    30 copies of the 24 MP picture at size=2000000 (too large)
  minute     one client mails a picture at full size to 10 recipients
             again and again for 60 seconds while another process swaps
             the file between 8 KB and 18 MB; the bytes the relay received
  most       one client mails an 18 MB picture at full size to 4 recipients
             (as much as the bound of one address admits) again and again
             for 60 seconds; the bytes the relay received

Each case prints the answer's status, the time it took, the messages the
relay received whole and the start of the answer. The copies are hard
links, so each is a picture of its own to the server and costs no disk.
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
                         say, session_cookie, write_jpeg)


class Counting_Relay:
    """Takes connections on 127.0.0.1:25, accepts every command at once and
    counts the messages and the bytes of each DATA."""

    def __init__(self):
        self.lock = open(PORT_25_LOCK, "a+")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 25))
        self.listener.listen(64)
        self.mutex = threading.Lock()
        self.messages = 0
        self.bytes = 0
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self.mutex:
            self.messages = 0
            self.bytes = 0

    def counts(self):
        with self.mutex:
            return self.messages, self.bytes

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve,
                             args=(connection, ),
                             daemon=True).start()

    def _serve(self, connection):
        try:
            connection.sendall(b"220 ready\r\n")
            pending = b""
            in_data = False
            while True:
                chunk = connection.recv(1 << 20)
                if not chunk:
                    return
                if in_data:
                    with self.mutex:
                        self.bytes += len(chunk)
                pending += chunk
                while True:
                    if in_data:
                        end = pending.find(b"\r\n.\r\n")
                        if end < 0:
                            pending = pending[-4:]
                            break
                        pending = pending[end + 5:]
                        in_data = False
                        with self.mutex:
                            self.messages += 1
                            # What came after the "." is no message.
                            self.bytes -= len(pending)
                        connection.sendall(b"250 queued\r\n")
                        continue
                    end = pending.find(b"\r\n")
                    if end < 0:
                        break
                    line = pending[:end]
                    pending = pending[end + 2:]
                    if line == b"DATA":
                        in_data = True
                        with self.mutex:
                            self.bytes += len(pending)
                        connection.sendall(b"354 go on\r\n")
                    elif line == b"QUIT":
                        connection.sendall(b"221 bye\r\n")
                        return
                    else:
                        connection.sendall(b"250 ok\r\n")
        except OSError:
            return
        finally:
            connection.close()

    def close(self):
        self.listener.close()
        self.lock.close()


def links(directory, source, count, prefix):
    names = []
    for k in range(count):
        name = "%s%04d.jpg" % (prefix, k)
        os.link(source, os.path.join(directory, name))
        names.append(name)
    return names


def select(service, cookie, album, name, pictures):
    # In pieces: a request line has a bounded length.
    first = True
    for start in range(0, len(pictures), 50):
        boxes = "&".join("img_%d=%s" % (k + 1, picture)
                         for k, picture in enumerate(pictures[start:start +
                                                              50]))
        command = ("cmd=create&newselection=" if first else "cmd=add&name=")
        answer = service.get(
            "/%s/selection?%s%s&%s" % (album, command, name, boxes), cookie)
        check(answer.status == 200, "selection %s: %r" % (name, answer))
        first = False


def mail(service, cookie, album, name, recipients, size, relay):
    relay.reset()
    to = ",".join("r%d@example.org" % k for k in range(recipients))
    start = time.monotonic()
    answer = service.get(
        "/%s/selection?cmd=send&name=%s&to=%s&size=%s" %
        (album, name, to, size),
        cookie,
        timeout=900)
    took = time.monotonic() - start
    messages, received = relay.counts()
    say("  answer %d after %.1f s; relay: %d message(s), %.1f MB; %s" %
        (answer.status, took, messages, received / 1e6,
         answer.text()[:160].replace("\n", " | ")))
    return answer


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    program = argv[1]
    cases = argv[2:] or ["forty", "thousand", "refusal", "minute", "most"]
    directory = tempfile.mkdtemp(prefix="pelmor_bench_mail.")
    service = Service(program, directory)
    relay = Counting_Relay()
    try:
        album = os.path.join(service.pictures, "album")
        os.makedirs(album)
        big = os.path.join(directory, "big24.jpg")
        if {"forty", "refusal"} & set(cases):
            write_jpeg(big, 6000, 4000)
            say("24 MP picture: %.1f MB" % (os.path.getsize(big) / 1e6))
        service.configure(
            connections=3,
            debug=False,
            prefetch=False,
            extra_attributes='email_smtp_server="127.0.0.1" '
            'email_sender_address="bench@example.org" '
            'scales="600000,20000"')
        service.start()
        cookie = session_cookie(service.get("/album/"))
        check(cookie is not None, "no session cookie")
        if "forty" in cases:
            say("forty: 40 copies of a 24 MP picture, 10 recipients, "
                "size=30000")
            select(service, cookie, "album", "forty",
                   links(album, big, 40, "f"))
            mail(service, cookie, "album", "forty", 10, 30000, relay)
        if "thousand" in cases:
            fourteen = os.path.join(directory, "big14.jpg")
            write_jpeg(fourteen, 4000, 3000, noise=True)
            say("thousand: 1,000 copies of a %.1f MB picture, 1 recipient, "
                "size=1000" % (os.path.getsize(fourteen) / 1e6))
            select(service, cookie, "album", "thousand",
                   links(album, fourteen, 1000, "t"))
            mail(service, cookie, "album", "thousand", 1, 1000, relay)
        if "refusal" in cases:
            say("refusal: 30 copies of the 24 MP picture, size=2000000")
            select(service, cookie, "album", "refusal",
                   links(album, big, 30, "r"))
            mail(service, cookie, "album", "refusal", 1, 2000000, relay)
        if "minute" in cases:
            small = os.path.join(directory, "small.jpg")
            large = os.path.join(directory, "large.jpg")
            write_jpeg(small, 64, 48)
            with open(small, "rb") as source:
                head = source.read()
            with open(large, "wb") as out:
                out.write(head + b"\0" * (18_000_000 - len(head)))
            swapped = os.path.join(album, "swap.jpg")
            os.link(small, swapped)
            select(service, cookie, "album", "swap", ["swap.jpg"])
            say("minute: one client, a picture swapped between 8 KB and "
                "18 MB, 10 recipients at full size, for 60 s")
            stop = threading.Event()

            def swap():
                files = [large, small]
                k = 0
                while not stop.is_set():
                    temporary = swapped + ".new"
                    os.link(files[k % 2], temporary)
                    os.rename(temporary, swapped)
                    k += 1
                    time.sleep(0.005)

            swapper = threading.Thread(target=swap)
            swapper.start()
            total = 0
            statuses = {}
            end = time.monotonic() + 60
            while time.monotonic() < end:
                relay.reset()
                answer = service.get(
                    "/album/selection?cmd=send&name=swap&to=" +
                    ",".join("r%d@example.org" % k for k in range(10)) +
                    "&size=full+size",
                    cookie,
                    timeout=120)
                total += relay.counts()[1]
                statuses[answer.status] = statuses.get(answer.status, 0) + 1
            stop.set()
            swapper.join()
            say("  the relay received %.1f MB from one client in 60 s; "
                "answers %r" % (total / 1e6, statuses))
        if "most" in cases:
            plain = os.path.join(directory, "plain.jpg")
            write_jpeg(plain, 64, 48)
            with open(plain, "rb") as source:
                head = source.read()
            with open(os.path.join(album, "most.jpg"), "wb") as out:
                out.write(head + b"\0" * (18_000_000 - len(head)))
            select(service, cookie, "album", "most", ["most.jpg"])
            say("most: one client, an 18 MB picture at full size to 4 "
                "recipients, for 60 s")
            total = 0
            statuses = {}
            end = time.monotonic() + 60
            while time.monotonic() < end:
                relay.reset()
                answer = service.get(
                    "/album/selection?cmd=send&name=most&to=" +
                    ",".join("m%d@example.org" % k for k in range(4)) +
                    "&size=full+size",
                    cookie,
                    timeout=120)
                total += relay.counts()[1]
                statuses[answer.status] = statuses.get(answer.status, 0) + 1
            say("  the relay received %.1f MB from one client in 60 s; "
                "answers %r" % (total / 1e6, statuses))
    finally:
        service.ensure_ended()
        relay.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
