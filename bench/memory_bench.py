#!/usr/bin/python3
"""Resident size of pelmor_server over time, under work and when idle.

Usage: bench/memory_bench.py PELMOR_SERVER [SECONDS [CLIENTS [WALKS [WIDTH]]]]

Makes a tree of 331 JPEGs of WIDTH (2000) x WIDTH*3/4 pixels in 11 folders,
starts the program on it (prefetch on, debug off) and prints its resident
size once a second with the phase it is in: all of it (VmRSS), the
anonymous memory (RssAnon: the allocator's heap, stacks) and the mapped
files (RssFile: mostly the thumbnail databases, which GDBM maps; page cache
that the kernel takes back when it needs it):

  walk      the first prefetch walk, which builds every thumbnail;
  mixed     SECONDS (60) of CLIENTS (2) clients asking at random for
            directory pages, picture pages, thumbnails at the configured
            scales and at odd budgets, and full pictures;
  idle      10 s without requests;
  rewalk    WALKS (4) times: every picture's date moves on, so the next walk
            builds every thumbnail again;
  vanish    SECONDS of the same clients while pictures are deleted, re-added
            and replaced under them, so that many requests fail with
            not-found errors;
  idle      10 s without requests.

Then a summary: the size after the first walk, the peak and the idle size
after each phase, and the size after each walk. The program's environment
is this script's, so allocator settings can be compared by setting them
here (MALLOC_ARENA_MAX=2, GLIBC_TUNABLES=..., LD_PRELOAD=...). Build in
Release for figures. CLIENTS 2 keeps the load to about two cores'
worth; the program still runs one worker per processor.

As a leak check, run the AddressSanitizer build with small pictures
(WIDTH 400): a leak found at the end is reported and fails the run.
"""

import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(
    0,
    os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                 "tests", "e2e"))

from e2e_support import Service, get, session_cookie, write_jpeg  # noqa: E402

FOLDERS = 11
PER_FOLDER = 30  # one folder holds 31: 331 in all
DISTINCT = 6  # pictures made; the others are copies
SCALES = (600000, 200000, 50000, 20000, 10000)
IDLE_SECONDS = 10
QUIET_SECONDS = 3  # no processor time for this long: the walk has ended


def picture_paths(root):
    paths = []
    for folder in range(FOLDERS):
        count = PER_FOLDER + (1 if folder == 0 else 0)
        for k in range(count):
            paths.append(
                os.path.join(root, "folder%02d" % folder, "p%03d.jpg" % k))
    return paths


class Recorder:
    """Samples the program's VmRSS and processor time once a second on a
    thread of its own, printing one line per sample."""

    def __init__(self, pid):
        self.pid = pid
        self.phase = "start"
        self.samples = []  # (phase, seconds, MiB all, anonymous, files)
        self.started = time.monotonic()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sizes_mib(self):
        """(VmRSS, RssAnon, RssFile) in MiB."""
        found = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "RssAnon", "RssFile"):
                    found[name] = int(value.split()[0]) / 1024.0
        return tuple(found.get(n, 0.0) for n in ("VmRSS", "RssAnon", "RssFile"))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def run(self):
        while not self.stopped.wait(1.0):
            try:
                sizes = self.sizes_mib()
            except OSError:
                return
            at = time.monotonic() - self.started
            self.samples.append((self.phase, at) + sizes)
            print("%7.1f s  %-7s rss %7.1f  anon %7.1f  file %7.1f MiB" %
                  ((at, self.phase) + sizes),
                  flush=True)

    def wait_quiet(self, what, timeout=900):
        """Waits until the program used no processor time for
        QUIET_SECONDS."""
        deadline = time.monotonic() + timeout
        last = self.cpu_seconds()
        quiet_since = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = self.cpu_seconds()
            if now - last > 0.02:
                quiet_since = time.monotonic()
            last = now
            if time.monotonic() - quiet_since >= QUIET_SECONDS:
                return
        raise RuntimeError("%s did not end within %d s" % (what, timeout))

    def stop(self):
        self.stopped.set()
        self.thread.join()


class Clients:
    """CLIENTS threads asking for random pages and pictures."""

    def __init__(self, service, paths, pictures, count):
        self.service = service
        self.urls = [p[len(pictures):] for p in paths]
        self.count = count
        self.stopped = threading.Event()
        self.answers = {}
        self.lock = threading.Lock()

    def request(self, rng):
        url = rng.choice(self.urls)
        kind = rng.random()
        if kind < 0.15:
            return url.rsplit("/", 1)[0] + "/"
        if kind < 0.30:
            return url + "?template=image.tpl"
        if kind < 0.65:
            return url + "?size=%d" % rng.choice(SCALES)
        if kind < 0.85:
            return url + "?size=%d" % rng.randint(1000, 900000)
        return url

    def client(self, seed):
        rng = random.Random(seed)
        cookie = session_cookie(self.service.get("/"))
        while not self.stopped.is_set():
            try:
                status = get(self.service.port, self.request(rng), cookie,
                             timeout=120).status
            except OSError:
                status = "error"
            with self.lock:
                self.answers[status] = self.answers.get(status, 0) + 1

    def run_for(self, seconds, during=None):
        self.stopped.clear()
        threads = [
            threading.Thread(target=self.client, args=(k,))
            for k in range(self.count)
        ]
        for thread in threads:
            thread.start()
        try:
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                if during is not None:
                    during()
                else:
                    time.sleep(0.2)
        finally:
            self.stopped.set()
            for thread in threads:
                thread.join()


def summary(recorder, walk_sizes):
    by_phase = {}
    for phase, _, rss, anon, files in recorder.samples:
        by_phase.setdefault(phase, []).append((rss, anon, files))
    print("\nsummary (MiB; rss = anon + file):")
    for phase, sizes in by_phase.items():
        print("  %-8s peak rss %7.1f anon %7.1f   last rss %7.1f anon %7.1f "
              "file %7.1f" % ((phase, max(s[0] for s in sizes),
                               max(s[1] for s in sizes)) + sizes[-1]))
    print("  after each walk (rss/anon): " +
          ", ".join("%.1f/%.1f" % s[:2] for s in walk_sizes))


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    program = argv[1]
    seconds = int(argv[2]) if len(argv) > 2 else 60
    clients = int(argv[3]) if len(argv) > 3 else 2
    walks = int(argv[4]) if len(argv) > 4 else 4
    width = int(argv[5]) if len(argv) > 5 else 2000
    directory = tempfile.mkdtemp(prefix="pelmor_bench_memory.")
    service = Service(program, directory)
    recorder = None
    try:
        paths = picture_paths(service.pictures)
        sources = [
            os.path.join(directory, "sources", "s%d.jpg" % k)
            for k in range(DISTINCT)
        ]
        for k, source in enumerate(sources):
            write_jpeg(source, width, width * 3 // 4, seed=k + 1, quality=90)
        for k, path in enumerate(paths):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(sources[k % DISTINCT], path)
        service.configure(connections=8, debug=False, prefetch=True)
        service.start()
        recorder = Recorder(service.process.pid)
        print("environment: MALLOC_ARENA_MAX=%s GLIBC_TUNABLES=%s "
              "LD_PRELOAD=%s" % (os.environ.get("MALLOC_ARENA_MAX", "-"),
                                 os.environ.get("GLIBC_TUNABLES", "-"),
                                 os.environ.get("LD_PRELOAD", "-")),
              flush=True)
        walk_sizes = []

        recorder.phase = "walk"
        recorder.wait_quiet("the first walk")
        walk_sizes.append(recorder.sizes_mib())

        load = Clients(service, paths, service.pictures, clients)
        recorder.phase = "mixed"
        load.run_for(seconds)
        recorder.phase = "idle"
        time.sleep(IDLE_SECONDS)

        recorder.phase = "rewalk"
        for walk in range(walks):
            moved = time.time() + 60 * (walk + 1)
            # The folders too: the walk skips a folder whose date it has.
            for path in paths:
                os.utime(path, (moved, moved))
            for folder in {os.path.dirname(path) for path in paths}:
                os.utime(folder, (moved, moved))
            # The walk starts within its pause; wait for it to begin and end.
            cpu = recorder.cpu_seconds()
            deadline = time.monotonic() + 60
            while (recorder.cpu_seconds() - cpu < 1.0 and
                   time.monotonic() < deadline):
                time.sleep(0.5)
            recorder.wait_quiet("walk %d" % (walk + 2))
            walk_sizes.append(recorder.sizes_mib())
        recorder.phase = "idle2"
        time.sleep(IDLE_SECONDS)

        rng = random.Random(7)
        gone = []

        def change_pictures():
            # Delete a few, put back the ones deleted before, replace one.
            for _ in range(5):
                path = rng.choice(paths)
                if os.path.exists(path):
                    os.rename(path, path + ".away")
                    gone.append(path)
            while len(gone) > 20:
                path = gone.pop(0)
                os.rename(path + ".away", path)
            replaced = rng.choice(paths)
            if os.path.exists(replaced):
                shutil.copyfile(rng.choice(sources), replaced + ".new")
                os.replace(replaced + ".new", replaced)
            time.sleep(0.2)

        recorder.phase = "vanish"
        load.run_for(seconds, during=change_pictures)
        for path in gone:
            os.rename(path + ".away", path)
        recorder.phase = "idle3"
        time.sleep(IDLE_SECONDS)
        recorder.stop()
        print("answers: %s" % sorted(load.answers.items(), key=str))
        summary(recorder, walk_sizes)
        service.stop()
        return 0
    finally:
        if recorder is not None:
            recorder.stop()
        service.ensure_ended()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
