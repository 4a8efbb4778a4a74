#!/usr/bin/python3
"""Whether pelmor_server serves only whole thumbnails of a picture's own
versions, and how long a stop takes with a pipe named like a picture.

Usage: bench/thumbnail_integrity_bench.py PELMOR_SERVER [SECONDS]

Three figures, each on a line of its own:

  rename     a picture replaced by rename (a new file written aside, then
             renamed over it) every few milliseconds, landscape and portrait
             in turn, for SECONDS (20) seconds, while 4 clients fetch its
             thumbnail at a configured budget (20000) and at another (30000):
             thumbnails served, those matching neither version byte for
             byte, and 503 answers (picture being changed).
  sums-gone  10 pictures at the 5 default scales are built and stored; 3 are
             rewritten with their dates kept (as cp -p and touch -r leave
             them) and the ".sum" files deleted; the thumbnails served after
             a start, and after a second start, that differ from a fresh
             build.
  fifo-stop  a pipe named "pipe.jpg" beside 20 pictures, the walk on: the
             seconds from the stop request to the end of the process (the
             process is killed after 30 s, and that is written).

Build in Release for figures.
"""

import glob
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))

from e2e_support import Service, get, write_jpeg  # noqa: E402

SCALES = (600000, 200000, 50000, 20000, 10000)


def rename_case(program, seconds):
    with tempfile.TemporaryDirectory(prefix="pelmor_integrity.") as top:
        service = Service(program, top)
        service.configure(debug=False, prefetch=False)
        write_jpeg(os.path.join(service.pictures, "land.jpg"), 900, 600, 3)
        write_jpeg(os.path.join(service.pictures, "port.jpg"), 600, 900, 7)
        picture = os.path.join(service.pictures, "p.jpg")
        shutil.copyfile(os.path.join(service.pictures, "land.jpg"), picture)
        service.start()
        try:
            budgets = (20000, 30000)
            expected = {
                budget: [
                    get(service.port,
                        "/%s?size=%d" % (name, budget)).body
                    for name in ("land.jpg", "port.jpg")
                ] for budget in budgets
            }
            done = threading.Event()
            counts = {"served": 0, "neither": 0, "busy": 0, "other": 0,
                      "replacements": 0}
            lock = threading.Lock()

            def replace():
                k = 0
                while not done.is_set():
                    k += 1
                    aside = os.path.join(service.pictures, ".aside.tmp")
                    shutil.copyfile(
                        os.path.join(service.pictures,
                                     ("port.jpg", "land.jpg")[k % 2]), aside)
                    os.rename(aside, picture)
                    with lock:
                        counts["replacements"] += 1
                    time.sleep(0.005)

            def fetch(budget):
                while not done.is_set():
                    answer = get(service.port, "/p.jpg?size=%d" % budget)
                    with lock:
                        if answer.status == 200:
                            counts["served"] += 1
                            if answer.body not in expected[budget]:
                                counts["neither"] += 1
                        elif answer.status == 503:
                            counts["busy"] += 1
                        else:
                            counts["other"] += 1

            threads = [threading.Thread(target=replace)] + [
                threading.Thread(target=fetch, args=(budgets[k % 2],))
                for k in range(4)
            ]
            for thread in threads:
                thread.start()
            time.sleep(seconds)
            done.set()
            for thread in threads:
                thread.join()
        finally:
            service.stop()
        print("rename: %(replacements)d replacements, %(served)d thumbnails "
              "served, %(neither)d matching neither version, %(busy)d "
              "answered 503, %(other)d other answers" % counts)


def all_thumbnails(service, names):
    return {(name, scale): get(service.port,
                               "/%s?size=%d" % (name, scale)).body
            for name in names for scale in SCALES}


def sums_gone_case(program):
    names = ["p%d.jpg" % k for k in range(10)]
    with tempfile.TemporaryDirectory(prefix="pelmor_integrity.") as top:
        service = Service(program, os.path.join(top, "served"))
        service.configure(debug=False, prefetch=False)
        for k, name in enumerate(names):
            write_jpeg(os.path.join(service.pictures, name), 640, 480, k + 1)
            os.utime(os.path.join(service.pictures, name),
                     (time.time() - 3600, time.time() - 3600))
        service.start()
        all_thumbnails(service, names)
        service.stop()
        # Rewritten with their dates kept, then the checksums lost.
        for k, name in enumerate(names[:3]):
            path = os.path.join(service.pictures, name)
            kept = os.stat(path)
            write_jpeg(path, 640, 480, k + 40)
            os.utime(path, ns=(kept.st_atime_ns, kept.st_mtime_ns))
        for sums in glob.glob(os.path.join(service.bin, "*.sum")):
            os.remove(sums)
        fresh = Service(program, os.path.join(top, "fresh"))
        fresh.configure(debug=False, prefetch=False)
        for name in names:
            shutil.copy2(os.path.join(service.pictures, name),
                         os.path.join(fresh.pictures, name))
        fresh.start()
        expected = all_thumbnails(fresh, names)
        fresh.stop()
        wrong = []
        for start in range(2):
            service.start()
            served = all_thumbnails(service, names)
            service.stop()
            wrong.append(sum(1 for key in served
                             if served[key] != expected[key]))
        print("sums-gone: %d thumbnails; wrong after the first start %d, "
              "after a second start %d" % (len(expected), wrong[0], wrong[1]))


def fifo_stop_case(program):
    with tempfile.TemporaryDirectory(prefix="pelmor_integrity.") as top:
        service = Service(program, top)
        service.configure(debug=True, prefetch=True)
        for k in range(20):
            write_jpeg(os.path.join(service.pictures, "Trips", "p%d.jpg" % k),
                       320, 240, k + 1)
        os.mkfifo(os.path.join(service.pictures, "Trips", "pipe.jpg"))
        service.start()
        # Until the walk is past the pipe, or has waited on it a while.
        deadline = time.monotonic() + 20
        while (time.monotonic() < deadline and
               "touch date for /Trips" not in service.log()):
            time.sleep(0.1)
        page = get(service.port, "/Trips/")
        started = time.monotonic()
        service.process.send_signal(15)
        try:
            service.process.wait(30)
            elapsed = "%.2f s" % (time.monotonic() - started)
        except Exception:  # noqa: BLE001
            service.process.kill()
            service.process.wait()
            elapsed = "more than 30 s (killed)"
        service.ensure_ended()
        built = service.log().count("touch date for /Trips")
        print("fifo-stop: stop took %s; directory page %d; walk completed "
              "the directory %d times" % (elapsed, page.status, built))


def main():
    program = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    rename_case(program, seconds)
    sums_gone_case(program)
    fifo_stop_case(program)


if __name__ == "__main__":
    main()
