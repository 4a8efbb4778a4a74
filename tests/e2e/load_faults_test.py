#!/usr/bin/python3
"""The service program under load and under faults.

Usage: load_faults_test.py PELMOR_SERVER ARTIFACTS_DIR

1. Load: bounded wrk runs (keep-alive, loopback) over directory pages,
   picture pages, thumbnails and full-size pictures while the prefetch walk
   builds the thumbnails, and a checker that reads the answers meanwhile:
   no answer but 2xx, no socket error, whole JPEGs, memory flat (RSS
   reported before and after each run).
2. Crash: SIGKILL during prefetch passes, then a restart: the databases open
   and every thumbnail is served.
3. Faults, each followed by a check that the server still serves: a picture
   replaced, rewritten in place and deleted while it is being sent; an
   unreadable directory; corrupt JPEG files; database files that are not
   GDBM files or are cut short.

The program runs as an unprivileged user when this runs as root, so that
file modes bind it. wrk's output and the memory figures are written to
ARTIFACTS_DIR/load-report.txt.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import (Failure, Service, check, is_whole_jpeg, jpeg_size,
                         nobody_uid, run_main, say, session_cookie,
                         wait_until, write_jpeg)

DIRECTORIES = 4
PER_DIRECTORY = 8
SCALES = (10000, 20000, 50000, 200000, 600000)
WRK_SECONDS = 4
MIB = 1024

# Every error line expected while the faults are in place names one of these.
EXPECTED_ERRORS = ("TARSEL.JPEG_EXCEPTION", "IMAGE_NOT_FOUND",
                   "DIRECTORY_NOT_FOUND")

WRK_SCRIPT = """
paths = {%(paths)s}
cookie = "AWS=%(cookie)s"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) n = 0; bad = 0 end
function request()
  n = n + 1
  return wrk.format("GET", paths[(n %% #paths) + 1], {Cookie = cookie})
end
function response(status, headers, body)
  if status < 200 or status > 299 then bad = bad + 1 end
end
function done(summary, latency, requests)
  local non2xx = 0
  for _, t in ipairs(threads) do non2xx = non2xx + t:get("bad") end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%%d non2xx=%%d connect=%%d read=%%d write=%%d " ..
    "status=%%d timeout=%%d\\n", summary.requests, non2xx, e.connect,
    e.read, e.write, e.status, e.timeout))
end
"""


def picture(k, i):
    return "/load/d%d/P%02d.jpg" % (k, i)


def make_load_tree(root):
    for k in range(DIRECTORIES):
        for i in range(PER_DIRECTORY):
            write_jpeg(os.path.join(root, picture(k, i)[1:]), 1600, 1200,
                       seed=k * PER_DIRECTORY + i)


def make_fault_tree(root):
    faults = os.path.join(root, "faults")
    write_jpeg(os.path.join(faults, "good.jpg"), 800, 600, seed=3)
    with open(os.path.join(faults, "good.jpg"), "rb") as f:
        good = f.read()
    with open(os.path.join(faults, "broken.jpg"), "wb") as f:
        f.write(bytes(range(256)) * 20)
    with open(os.path.join(faults, "truncated.jpg"), "wb") as f:
        f.write(good[:len(good) // 2])
    open(os.path.join(faults, "empty.JPG"), "wb").close()
    write_jpeg(os.path.join(faults, "locked", "inside.jpg"), 200, 150)


def walk_finished(service, since=0):
    """Whether a prefetch pass ended in the log of this run after since."""
    # The root is never recorded; /load closes the pass over the tree.
    return any(
        line.endswith("touch date for /load")
        for line in service.run_log()[since:].splitlines())


def error_lines(text):
    return [line for line in text.splitlines() if ") ERROR - " in line]


class Report:

    def __init__(self, artifacts):
        os.makedirs(artifacts, exist_ok=True)
        self.path = os.path.join(artifacts, "load-report.txt")
        self.file = open(self.path, "w")

    def write(self, text):
        say(text)
        self.file.write(text + "\n")
        self.file.flush()


# 1. Load ---------------------------------------------------------------------


def load_paths():
    paths = ["/load/", "/API/load/d1/", "/image.css"]
    for k in range(DIRECTORIES):
        paths.append("/load/d%d/" % k)
        for i in range(PER_DIRECTORY):
            for query in ("?size=20000", "?size=10000", "?size=600000", "",
                          "?template=image.tpl"):
                paths.append(picture(k, i) + query)
    return paths


class Checker(threading.Thread):
    """Reads thumbnails and pages beside wrk and checks what it gets."""

    def __init__(self, service, cookie):
        super().__init__()
        self.service = service
        self.cookie = cookie
        self.stop = threading.Event()
        self.problems = []
        self.count = 0

    def run(self):
        n = 0
        while not self.stop.is_set() and len(self.problems) < 5:
            k, i = n % DIRECTORIES, (n // DIRECTORIES) % PER_DIRECTORY
            size = SCALES[n % len(SCALES)]
            n += 1
            try:
                answer = self.service.get(picture(k, i) + "?size=%d" % size,
                                          self.cookie)
                dims = jpeg_size(answer.body)
                if (answer.status != 200 or not is_whole_jpeg(answer.body) or
                        abs(dims[0] * dims[1] - size) > size * 0.1):
                    self.problems.append("%s?size=%d: %r %s" %
                                         (picture(k, i), size, answer, dims))
                page = self.service.get("/load/d%d/" % k, self.cookie)
                if page.status != 200 or page.text().count("?size=20000") \
                        != PER_DIRECTORY:
                    self.problems.append("page /load/d%d/: %r" % (k, page))
                self.count += 2
            except Exception as error:  # noqa: BLE001 - every kind counts
                self.problems.append("%s: %r" % (picture(k, i), error))


def run_wrk(service, script, report):
    command = [
        "wrk", "-t2", "-c4",
        "-d%ds" % WRK_SECONDS, "--timeout", "30s", "-s", script,
        "http://127.0.0.1:%d" % service.port
    ]
    result = subprocess.run(command,
                            capture_output=True,
                            text=True,
                            timeout=WRK_SECONDS + 60)
    report.write(result.stdout.rstrip())
    check(result.returncode == 0,
          "wrk failed (%d): %s" % (result.returncode, result.stderr))
    line = [l for l in result.stdout.splitlines() if l.startswith("RESULT ")]
    check(line, "no result line from wrk's script")
    figures = dict(f.split("=") for f in line[0].split()[1:])
    figures = {k: int(v) for k, v in figures.items()}
    check(figures["requests"] > 0, "wrk made no request")
    failed = {k: v for k, v in figures.items() if k != "requests" and v}
    check(not failed, "wrk saw failures: %s" % failed)
    return figures["requests"]


def load(service, directory, report):
    say("1. load while the prefetch walk runs")
    cookie = session_cookie(service.get("/load/"))
    check(cookie, "no session cookie")
    script = os.path.join(directory, "mix.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % {
            "paths": ",".join('"%s"' % p for p in load_paths()),
            "cookie": cookie
        })
    rss = [service.rss_kib()]
    report.write("RSS at start: %d KiB" % rss[0])
    check(not walk_finished(service), "the prefetch pass ended before the load")
    checker = Checker(service, cookie)
    checker.start()
    try:
        for run in range(3):
            requests = run_wrk(service, script, report)
            rss.append(service.rss_kib())
            report.write("run %d: %d requests, RSS after: %d KiB, prefetch "
                         "pass %s" %
                         (run + 1, requests, rss[-1], "over" if
                          walk_finished(service) else "still running"))
    finally:
        checker.stop.set()
        checker.join()
    report.write("checker: %d answers read beside wrk" % checker.count)
    check(not checker.problems,
          "wrong answers under load: %s" % checker.problems)
    check(checker.count > 0, "the checker read nothing")
    growth = rss[3] - rss[2]
    report.write("RSS growth over the last run: %d KiB" % growth)
    # The first run builds thumbnails and fills the allocator's caches (and
    # the sanitizer's quarantine); the later runs must not grow.
    check(growth < 64 * MIB, "memory grows under load: RSS %s KiB" % rss)
    check(max(rss) < 1024 * MIB, "RSS too large: %s KiB" % rss)
    errors = error_lines(service.run_log())
    unexpected = [e for e in errors if not any(n in e for n in EXPECTED_ERRORS)]
    check(not unexpected, "error lines under load: %s" % unexpected[:5])


# 2. Crash --------------------------------------------------------------------


def bump_load_tree(root, seconds):
    """Dates every picture and directory of the load tree later, so that the
    next prefetch pass builds everything again."""
    when = time.time() + seconds
    for top, _, files in os.walk(os.path.join(root, "load")):
        for name in files:
            os.utime(os.path.join(top, name), (when, when))
        os.utime(top, (when, when))


def kill_during_pass(service, bumps):
    mark = 0
    if walk_finished(service):
        mark = len(service.run_log())
        bump_load_tree(service.pictures, 60 * bumps)
        wait_until(lambda: "url : /load/d" in service.run_log()[mark:],
                   "the next prefetch pass to reach the pictures", 60)
    check(not walk_finished(service, mark), "the prefetch pass is over")
    service.kill()
    walked = [
        line for line in service.run_log()[mark:].splitlines()
        if " url : " in line
    ]
    say("   killed during a pass, in %s" %
        (walked[-1].split(" url : ")[-1] if walked else "its start"))


def crash_and_restart(service):
    say("2. SIGKILL during prefetch passes, then restart")
    kill_during_pass(service, 1)
    service.start()
    wait_until(lambda: "url : /load/d" in service.run_log(),
               "the prefetch pass after the restart to reach the pictures", 60)
    kill_during_pass(service, 2)
    service.start()
    cookie = session_cookie(service.get("/load/"))
    for k in range(DIRECTORIES):
        page = service.get("/load/d%d/" % k, cookie)
        check(page.status == 200, "page after the restart: %r" % page)
        for i in range(PER_DIRECTORY):
            for size in SCALES:
                answer = service.get(picture(k, i) + "?size=%d" % size, cookie)
                check(
                    answer.status == 200 and is_whole_jpeg(answer.body),
                    "thumbnail %s?size=%d after the restart: %r" %
                    (picture(k, i), size, answer))
    wait_until(lambda: walk_finished(service),
               "the prefetch pass to end after the restart", 240)
    database_errors = [
        e for e in error_lines(service.run_log())
        if "DBM" in e or "gdbm" in e
    ]
    check(not database_errors,
          "database errors after the restart: %s" % database_errors)


# 3. Faults -------------------------------------------------------------------


def still_serving(service, cookie):
    answer = service.get("/faults/good.jpg?size=20000", cookie)
    check(answer.status == 200 and is_whole_jpeg(answer.body),
          "the server stopped serving: %r" % answer)
    check(service.alive(), "the server ended")


def check_error_page(answer, what, name=None, status=500):
    """The error page; a miss is told with 404, a picture the codec cannot
    read with 500."""
    check(
        answer.status == status and
        answer.text().startswith("<H1>ERROR Report : ") and
        (name is None or name in answer.text()),
        "%s: wanted the error page%s with %d, got %r" %
        (what, " naming " + name if name else "", status, answer))


class Slow_Download:
    """A GET of a big picture read slowly: the server cannot send it all
    into the socket at once, so it is still sending when the test acts."""

    def __init__(self, service, path, cookie):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        self.socket.settimeout(60)
        self.socket.connect(("127.0.0.1", service.port))
        self.socket.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            b"Cookie: AWS=%s\r\nConnection: close\r\n\r\n" %
                            (path.encode(), cookie.encode()))
        self.data = b""
        while len(self.data) < 65536:
            piece = self.socket.recv(65536)
            check(piece, "the answer ended early")
            self.data += piece
        head = self.data.split(b"\r\n\r\n", 1)[0].decode()
        check(head.startswith("HTTP/1.1 200"), "answer %r" % head)
        self.length = int([
            l.split(":")[1] for l in head.split("\r\n")
            if l.lower().startswith("content-length:")
        ][0])

    def finish(self):
        """The body as received up to the end of the connection."""
        while True:
            piece = self.socket.recv(1 << 20)
            if not piece:
                break
            self.data += piece
        self.socket.close()
        return self.data.split(b"\r\n\r\n", 1)[1]


def picture_changes(service, cookie):
    say("3a. a picture replaced, rewritten and deleted while being sent")
    faults = os.path.join(service.pictures, "faults")
    names = ("replaced.jpg", "rewritten.jpg", "deleted.jpg")
    # Noise does not compress: several megabytes per picture.
    for name in names:
        write_jpeg(os.path.join(faults, name), 3000, 2000, 95, noise=True)
    service.give_to_user()
    originals = {}
    for name in names:
        with open(os.path.join(faults, name), "rb") as f:
            originals[name] = f.read()
    old_thumbnail = service.get("/faults/replaced.jpg?size=20000", cookie)
    check(jpeg_size(old_thumbnail.body) == (173, 115),
          "thumbnail before the change: %r" % old_thumbnail)

    # Replaced by renaming a new file over it: the answer goes on with the
    # file it opened; later requests get the new picture and thumbnail.
    path = os.path.join(faults, "replaced.jpg")
    download = Slow_Download(service, "/faults/replaced.jpg", cookie)
    write_jpeg(path + ".new", 2000, 1500, seed=8)
    stamp = os.stat(path).st_mtime + 5
    os.utime(path + ".new", (stamp, stamp))
    os.replace(path + ".new", path)
    body = download.finish()
    check(download.length == len(body) and body == originals["replaced.jpg"],
          "replaced while sent: %d of %d bytes, same: %s" %
          (len(body), download.length, body == originals["replaced.jpg"]))
    with open(path, "rb") as f:
        check(service.get("/faults/replaced.jpg", cookie).body == f.read(),
              "the new picture is not served")
    new_thumbnail = service.get("/faults/replaced.jpg?size=20000", cookie)
    check(jpeg_size(new_thumbnail.body) == (163, 122),
          "thumbnail after the change: %r" % new_thumbnail)
    still_serving(service, cookie)

    # Rewritten in place (as cp does) to something shorter: the answer may
    # end early, but it ends, and the server goes on.
    path = os.path.join(faults, "rewritten.jpg")
    download = Slow_Download(service, "/faults/rewritten.jpg", cookie)
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(originals["replaced.jpg"][:100000])
    body = download.finish()
    check(len(body) <= download.length,
          "rewritten while sent: %d bytes for %d" %
          (len(body), download.length))
    say("   rewritten while sent: %d of %d bytes arrived" %
        (len(body), download.length))
    still_serving(service, cookie)

    # Deleted: the answer goes on with the open file; later requests get the
    # error page and the directory page no longer lists it.
    path = os.path.join(faults, "deleted.jpg")
    download = Slow_Download(service, "/faults/deleted.jpg", cookie)
    os.unlink(path)
    body = download.finish()
    check(body == originals["deleted.jpg"],
          "deleted while sent: %d of %d bytes" % (len(body), download.length))
    check_error_page(service.get("/faults/deleted.jpg", cookie),
                     "deleted picture", "IMAGE_NOT_FOUND", 404)
    check_error_page(service.get("/faults/deleted.jpg?size=20000", cookie),
                     "thumbnail of a deleted picture", "IMAGE_NOT_FOUND", 404)
    check("deleted.jpg" not in service.get("/faults/", cookie).text(),
          "the deleted picture is still listed")
    still_serving(service, cookie)


def broken_files(service, cookie, locked):
    say("3b. corrupt JPEG files and an unreadable directory")
    page = service.get("/faults/", cookie)
    check(page.status == 200, "directory page with broken files: %r" % page)
    for name in ("broken.jpg", "truncated.jpg", "empty.JPG", "good.jpg"):
        check(name + "?size=20000" in page.text(), "%s not listed" % name)
    for name in ("broken.jpg", "empty.JPG"):
        for size in (20000, 77777):  # a cached scale and another budget
            check_error_page(
                service.get("/faults/%s?size=%d" % (name, size), cookie),
                "thumbnail of " + name, "TARSEL.JPEG_EXCEPTION")
        # Its picture page and the file itself do not decode it.
        check(
            service.get("/faults/%s?template=image.tpl" % name,
                        cookie).status == 200, "picture page of " + name)
        check(
            service.get("/faults/" + name, cookie).status == 200,
            "full-size " + name)
        still_serving(service, cookie)
    # A JPEG cut short decodes with grey at its end, or fails: either way
    # the answer is whole and the server goes on.
    truncated = service.get("/faults/truncated.jpg?size=20000", cookie)
    if truncated.status == 200:
        check(is_whole_jpeg(truncated.body), "thumbnail of a cut JPEG")
    else:
        check_error_page(truncated, "thumbnail of a cut JPEG")
    still_serving(service, cookie)

    if not locked:
        say("   SKIPPED the unreadable directory: running as root without "
            "setpriv, file modes do not bind the server")
        return
    # A directory the server may not open is no directory to it.
    listing = service.get("/API/faults/", cookie)
    check(listing.status == 200 and "locked" not in listing.text(),
          "listing with an unreadable directory: %r" % listing)
    page = service.get("/faults/locked/", cookie)
    check(page.status == 404 and "inside.jpg" not in page.text(),
          "page of an unreadable directory: %r" % page)
    check_error_page(service.get("/faults/locked/inside.jpg?size=20000",
                                 cookie), "picture in an unreadable directory",
                     "IMAGE_NOT_FOUND", 404)
    check_error_page(service.get("/faults/locked/inside.jpg", cookie),
                     "picture in an unreadable directory", "IMAGE_NOT_FOUND",
                     404)
    still_serving(service, cookie)


def database_faults(service):
    say("3c. database files that are not GDBM files")
    for name, content in (("thumbnails_ 20000.db", bytes(range(256)) * 40),
                          ("Directories_date.db",
                           b"not a database at all\n" * 200)):
        path = os.path.join(service.bin, name)
        os.rename(path, path + ".saved")
        with open(path, "wb") as f:
            f.write(content)
        # The databases are a cache: the damaged file is set aside, a new
        # one is made, and the service starts and serves.
        service.start()
        still_serving(service, session_cookie(service.get("/faults/")))
        service.stop()
        lines = [e for e in error_lines(service.run_log())
                 if name + " cannot be opened (" in e]
        check(len(lines) == 1 and ".broken and created anew" in lines[0],
              "start on a damaged %s: %s" % (name, lines))
        with open(path + ".broken", "rb") as f:
            check(f.read() == content, "the damaged %s was not kept" % name)
        os.remove(path + ".broken")
        os.replace(path + ".saved", path)

    # A GDBM file cut short opens, and the thumbnails are still served: they
    # are built again on each request while storing them fails.
    name = "thumbnails_ 600000.db"
    path = os.path.join(service.bin, name)
    with open(path, "rb") as f:
        whole = f.read()
    with open(path, "wb") as f:
        f.write(whole[:len(whole) // 2])
    service.start()
    cookie = session_cookie(service.get("/load/"))
    for i in range(PER_DIRECTORY):
        answer = service.get(picture(0, i) + "?size=600000", cookie)
        check(answer.status == 200 and is_whole_jpeg(answer.body),
              "thumbnail with a cut database: %r" % answer)
    still_serving(service, cookie)
    service.stop()
    stores = [e for e in error_lines(service.run_log()) if name in e]
    say("   with a cut database: %d error lines, the first: %s" %
        (len(stores), stores[0][:160] if stores else "none"))
    with open(path, "wb") as f:
        f.write(whole)
    service.start()
    still_serving(service, session_cookie(service.get("/load/")))


def main():
    if len(sys.argv) != 3:
        raise Failure(__doc__)
    program, artifacts = sys.argv[1:]
    if shutil.which("wrk") is None:
        raise Failure("wrk is missing: tools/install_deps.sh installs it")
    report = Report(artifacts)
    directory = tempfile.mkdtemp(prefix="pelmor_e2e_load.")
    user = nobody_uid()
    # A small quarantine of freed blocks (when built with AddressSanitizer),
    # so that the resident size follows the heap the program really holds.
    asan = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
    environment = {"ASAN_OPTIONS": ":".join(asan + ["quarantine_size_mb=16"])}
    service = Service(program, directory, user=user, environment=environment)
    try:
        make_load_tree(service.pictures)
        make_fault_tree(service.pictures)
        locked = os.geteuid() != 0 or user is not None
        os.chmod(os.path.join(service.pictures, "faults", "locked"), 0)
        service.configure(connections=4)
        service.start()
        report.write("pelmor_server on port %d%s" %
                     (service.port, " as uid %d" % user if user else ""))
        load(service, directory, report)
        crash_and_restart(service)
        cookie = session_cookie(service.get("/faults/"))
        picture_changes(service, cookie)
        broken_files(service, cookie, locked)
        service.stop()
        database_faults(service)
        service.stop()
        # The prefetch walk may be building the thumbnails of the picture
        # deleted in 3a at that moment: it says the picture is gone.
        vanished = ("picture /faults/deleted.jpg, budget ",
                    "No such file or directory")
        # A kill in 2 may fall between a thumbnail's record and its
        # checksum, or inside either write: the next read finds the two
        # disagreeing, deletes the record with its line and builds it again.
        healed = ("vek-thumbnail: damaged thumbnail record deleted, ",
                  ", key /load/")
        unexpected = [
            e for e in error_lines(service.log())
            if not any(n in e for n in EXPECTED_ERRORS + (
                "DBMStorage", "service failed", "OPEN_FILE_FAILED")) and
            not all(n in e for n in vanished) and
            not all(n in e for n in healed)
        ]
        check(not unexpected, "unexpected error lines: %s" % unexpected[:5])
    except Failure:
        say("server log (end):\n" + service.log()[-4000:])
        say("server output:\n" + service.output()[-2000:])
        raise
    finally:
        service.ensure_ended()
        report.file.close()
        os.chmod(os.path.join(service.pictures, "faults", "locked"), 0o755)
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(run_main(main))
