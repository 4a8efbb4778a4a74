#!/usr/bin/python3
"""Clients for bench/slow_clients_bench.sh, against a running
catalog_site_bench_server with the picture /photos/IMG_0001.jpg.

  builds PORT WAVES       40 uncached thumbnail builds at once per wave, and
                          a directory page timed beside them
  hold PORT PID           20 clients with a 4 KB receive buffer that ask for
                          the full-size picture and never read, then 20 that
                          pipeline 3,000 requests each and never read: the
                          server's resident memory and a directory page's
                          time beside each
  descriptors PORT PID LIMIT
                          80 connections held open against a server started
                          with `ulimit -n LIMIT`: the processor time it uses
                          in 2 s
  slow PORT RATE PATH     the picture PATH read at RATE bytes a second with
                          a 64 KB receive buffer: the bytes that came
  cap PORT                against a server started with `ulimit -n 64`: ten
                          clients a second for 4 s that pipeline 2,000
                          requests for the picture and never read, and a
                          newcomer asking for the directory page every
                          0.2 s: how the newcomers were answered
"""
import os
import socket
import sys
import threading
import time

PICTURE = "/photos/IMG_0001.jpg"
DIRECTORY = "/photos/"
BUILDS = 40
NON_READERS = 20
PIPELINED = 3000


def request(path, close=True):
    connection = "Connection: close\r\n" if close else ""
    return ("GET %s HTTP/1.1\r\nHost: bench\r\n%s\r\n" % (path, connection)).encode()


def fetch(port, path, timeout=120.0):
    """Seconds until the whole answer to `path` has come, and its status."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request(path))
        answer = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            answer += piece
    status = answer.split(b" ", 2)[1].decode() if answer else "none"
    return time.monotonic() - start, status


def builds(port, waves):
    for wave in range(waves):
        statuses = []
        threads = []
        for i in range(BUILDS):
            budget = 30000 + (wave * BUILDS + i) * 997

            def build(path="%s?size=%d" % (PICTURE, budget)):
                statuses.append(fetch(port, path)[1])

            threads.append(threading.Thread(target=build))
        for thread in threads:
            thread.start()
        # The builds have arrived and wait for their slots.
        time.sleep(0.3)
        page_time, page_status = fetch(port, DIRECTORY)
        for thread in threads:
            thread.join()
        answered = {s: statuses.count(s) for s in sorted(set(statuses))}
        print("wave %d: directory page %.3f s (status %s) beside %d builds %s"
              % (wave + 1, page_time, page_status, BUILDS, answered))


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def non_reader(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    return sock


def hold(port, pid):
    print("resident before: %d KB" % resident_kb(pid))
    for name, payload in (
            ("full-size picture", request(PICTURE, close=False)),
            ("full-size picture, pipelined %d times" % PIPELINED,
             request(PICTURE, close=False) * PIPELINED)):
        clients = []
        for _ in range(NON_READERS):
            sock = non_reader(port)
            sock.setblocking(False)
            try:
                sock.send(payload)
            except BlockingIOError:
                pass
            clients.append(sock)
        time.sleep(2.0)
        page_time, page_status = fetch(port, DIRECTORY, timeout=30.0)
        print("%d non-reading clients of a %s: resident %d KB, directory "
              "page %.3f s (status %s)" % (NON_READERS, name, resident_kb(pid),
                                           page_time, page_status))
        for sock in clients:
            sock.close()
        time.sleep(1.0)


def processor_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(port, pid, limit):
    held = []
    for _ in range(80):
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        held.append(sock)
    time.sleep(0.5)
    before = processor_seconds(pid)
    time.sleep(2.0)
    used = processor_seconds(pid) - before
    print("80 held connections under ulimit -n %d: %.2f s of processor in 2 s"
          % (limit, used))
    for sock in held:
        sock.close()


def slow(port, rate, path):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.settimeout(30.0)
    sock.connect(("127.0.0.1", port))
    sock.sendall(request(path))
    start = time.monotonic()
    got = 0
    while True:
        allowed = int(rate * (time.monotonic() - start)) - got
        if allowed <= 0:
            time.sleep(0.01)
            continue
        try:
            piece = sock.recv(min(allowed, 65536))
        except OSError:
            break
        if not piece:
            break
        got += len(piece)
    sock.close()
    seconds = time.monotonic() - start
    print("%s read at %d KB/s: %d of %d bytes in %.1f s"
          % (path, rate // 1024, got, fetch_size(port, path), seconds))


def fetch_size(port, path):
    """The bytes of the whole answer to `path`."""
    with socket.create_connection(("127.0.0.1", port), timeout=60.0) as sock:
        sock.sendall(request(path))
        size = 0
        while True:
            piece = sock.recv(1 << 20)
            if not piece:
                return size
            size += len(piece)


def cap(port):
    pipelined = request(PICTURE, close=False) * 2000
    held = []
    answers = []

    def newcomer():
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port),
                                          timeout=10.0) as sock:
                sock.sendall(request(DIRECTORY))
                answer = b""
                while True:
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    answer += piece
            status = answer.split(b" ", 2)[1].decode() if answer else "none"
        except OSError:
            status = "none"
        answers.append((status, time.monotonic() - start))

    threads = []
    start = time.monotonic()
    for tick in range(40):
        sock = non_reader(port)
        sock.setblocking(False)
        try:
            sock.send(pipelined)
        except BlockingIOError:
            pass
        held.append(sock)
        if tick % 2 == 1:
            thread = threading.Thread(target=newcomer)
            thread.start()
            threads.append(thread)
        time.sleep(max(0.0, start + (tick + 1) * 0.1 - time.monotonic()))
    for thread in threads:
        thread.join()
    for sock in held:
        sock.close()
    statuses = [status for status, _ in answers]
    answered = sorted(seconds for status, seconds in answers
                      if status == "200")
    print("%d newcomers beside 10 pipelining non-readers a second under "
          "ulimit -n 64: %s, slowest 200 in %.3f s"
          % (len(answers), {s: statuses.count(s) for s in sorted(set(statuses))},
             answered[-1] if answered else float("nan")))


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "builds":
        builds(port, int(sys.argv[3]))
    elif what == "hold":
        hold(port, int(sys.argv[3]))
    elif what == "descriptors":
        descriptors(port, int(sys.argv[3]), int(sys.argv[4]))
    elif what == "slow":
        slow(port, int(sys.argv[3]), sys.argv[4])
    elif what == "cap":
        cap(port)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
