#!/usr/bin/python3
"""Resident size of pelmor_server under a load of requests without cookies,
and after the sessions they opened have expired.

Usage: bench/session_flood_bench.py PELMOR_SERVER [REQUESTS [CLIENTS
                                                   [LIFETIME [ACCOUNTS]]]]

Makes a tree of 120 JPEGs of 1000 x 750 pixels in 4 folders, starts the
program on it (prefetch on, debug off) with a session lifetime of LIFETIME
seconds (150: longer than the load, so that its sessions add up) and prints its resident size once a second with the phase it
is in (see memory_bench.py for the columns):

  walk      the first prefetch walk;
  mixed     REQUESTS (150000) requests from CLIENTS (6) clients, none with a
            cookie, so that every one the server answers opens a session:
            directory and picture pages, thumbnails at the configured and at
            odd budgets, full pictures, the listing and selection commands;
  idle      until the sessions have expired and the cleaner has freed them,
            then a few idle intervals more.

With ACCOUNTS "accounts" the configuration has a user: the requests carry no
credentials and are all challenged, which must open no session at all.
Build in Release for figures.
"""

import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))
sys.path.insert(0, HERE)

from e2e_support import Service, write_jpeg  # noqa: E402
from memory_bench import Recorder, summary  # noqa: E402

FOLDERS = 4
PER_FOLDER = 30
DISTINCT = 4
SCALES = (600000, 200000, 50000, 20000, 10000)
CLEANUP_SECONDS = 5
IDLE_SECONDS = 15


class Connection:
    """One keep-alive connection; reopened when the server closes it."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.buffer = b""

    def open(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), 60)
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise OSError("closed")
        self.buffer += data

    def get(self, target):
        """The status of GET target; its body is read and dropped."""
        for attempt in (0, 1):
            try:
                if self.sock is None:
                    self.open()
                self.sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                  % target.encode())
                while b"\r\n\r\n" not in self.buffer:
                    self._fill()
                head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
                lines = head.split(b"\r\n")
                status = int(lines[0].split()[1])
                length = 0
                close = False
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    name = name.strip().lower()
                    if name == b"content-length":
                        length = int(value)
                    elif name == b"connection" and b"close" in value.lower():
                        close = True
                while len(self.buffer) < length:
                    self._fill()
                self.buffer = self.buffer[length:]
                if close:
                    self.sock.close()
                    self.sock = None
                return status
            except OSError:
                if self.sock is not None:
                    self.sock.close()
                self.sock = None
                if attempt:
                    return "error"
        return "error"


def requests(urls, rng):
    url = rng.choice(urls)
    kind = rng.random()
    if kind < 0.15:
        return url.rsplit("/", 1)[0] + "/"
    if kind < 0.30:
        return url + "?template=image.tpl"
    if kind < 0.59:
        return url + "?size=%d" % rng.choice(SCALES)
    if kind < 0.60:
        return url + "?size=%d" % rng.randint(1000, 300000)
    if kind < 0.65:
        return url
    if kind < 0.75:
        return "/API/" + url.rsplit("/", 1)[0].lstrip("/") + "/"
    # A selection command: the session keeps a selection.
    folder, name = url.rsplit("/", 1)
    return ("%s/selection?cmd=create&newselection=s%d&img_1=%s" %
            (folder, rng.randint(0, 9), name))


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    program = argv[1]
    count = int(argv[2]) if len(argv) > 2 else 150000
    clients = int(argv[3]) if len(argv) > 3 else 6
    lifetime = int(argv[4]) if len(argv) > 4 else 150
    accounts = len(argv) > 5 and argv[5] == "accounts"
    directory = tempfile.mkdtemp(prefix="pelmor_bench_sessions.")
    service = Service(program, directory)
    recorder = None
    try:
        urls = []
        sources = [
            os.path.join(directory, "s%d.jpg" % k) for k in range(DISTINCT)
        ]
        for k, source in enumerate(sources):
            write_jpeg(source, 1000, 750, seed=k + 1, quality=90)
        for folder in range(FOLDERS):
            for k in range(PER_FOLDER):
                relative = "folder%d/p%03d.jpg" % (folder, k)
                path = os.path.join(service.pictures, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                shutil.copyfile(sources[k % DISTINCT], path)
                urls.append("/" + relative)
        with open(os.path.join(service.start_dir, "aws.ini"), "a") as f:
            f.write("Session_Lifetime %d\nSession_Cleanup_Interval %d\n" %
                    (lifetime, CLEANUP_SECONDS))
        body = ('  <SECURITY><USER name="guest" password="secret" '
                'allow="/.*"/></SECURITY>\n' if accounts else "")
        service.configure(connections=8, debug=False, prefetch=True, body=body)
        service.start()
        recorder = Recorder(service.process.pid)
        recorder.phase = "walk"
        recorder.wait_quiet("the first walk")
        walk_size = recorder.sizes_mib()

        recorder.phase = "mixed"
        answers = {}
        lock = threading.Lock()
        started = time.monotonic()

        def client(seed, share):
            rng = random.Random(seed)
            connection = Connection(service.port)
            seen = {}
            for _ in range(share):
                status = connection.get(requests(urls, rng))
                seen[status] = seen.get(status, 0) + 1
            with lock:
                for status, n in seen.items():
                    answers[status] = answers.get(status, 0) + n

        threads = [
            threading.Thread(target=client,
                             args=(k, count // clients),
                             daemon=True)
            for k in range(clients)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        took = time.monotonic() - started
        print("%d requests in %.1f s; answers: %s" %
              (count, took, sorted(answers.items(), key=str)), flush=True)

        recorder.phase = "idle"
        time.sleep(lifetime + 2 * CLEANUP_SECONDS + IDLE_SECONDS)
        recorder.stop()
        summary(recorder, [walk_size])
        service.stop()
        return 0
    finally:
        if recorder is not None:
            recorder.stop()
        service.ensure_ended()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
