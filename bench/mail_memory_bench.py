#!/usr/bin/python3
"""Peak memory of pelmor_server while it mails a large selection.

Usage: bench/mail_memory_bench.py PELMOR_SERVER [PICTURES [SIDE]]

Makes PICTURES (300) noise JPEGs of SIDE x SIDE*3/4 pixels (270: about
65 KB each, so that the message stays under the 32 MiB the test mail server
takes), starts the program on them (prefetch off, debug off), gathers
them into one selection of one web session, and sends it "full size" to one
recipient through a mail server on 127.0.0.1:25 (needs root for the port;
waits for the other mail users' lock). Prints the program's peak resident
size (VmHWM) before and after the mailing, and the growth. Build in Release
for figures; with AddressSanitizer, run with
ASAN_OPTIONS=quarantine_size_mb=1 so that freed blocks are reused rather
than held in its quarantine.
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(
    0,
    os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                 "tests", "e2e"))

from e2e_support import (Failure, Mail_Server, Service, check,  # noqa: E402
                         say, session_cookie, write_jpeg)

BATCH = 50  # pictures per "add" request, so the URL stays short


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise Failure("no VmHWM for pid %d" % pid)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    program = argv[1]
    count = int(argv[2]) if len(argv) > 2 else 300
    side = int(argv[3]) if len(argv) > 3 else 270
    directory = tempfile.mkdtemp(prefix="pelmor_bench_mail.")
    service = Service(program, directory)
    try:
        album = os.path.join(service.pictures, "album")
        first = os.path.join(album, "p0.jpg")
        write_jpeg(first, side, side * 3 // 4, quality=95, noise=True)
        for k in range(1, count):
            shutil.copyfile(first, os.path.join(album, "p%d.jpg" % k))
        picture_bytes = os.path.getsize(first)
        service.configure(
            debug=False,
            prefetch=False,
            extra_attributes='email_smtp_server="127.0.0.1" '
            'email_sender_address="bench@example.org"')
        service.start()
        cookie = session_cookie(service.get("/album/"))
        check(cookie is not None, "no session cookie")
        for start in range(0, count, BATCH):
            boxes = "&".join("img_%d=p%d.jpg" % (k, k)
                             for k in range(start, min(count, start + BATCH)))
            command = ("cmd=create&newselection=big" if start == 0 else
                       "cmd=add&name=big")
            answer = service.get("/album/selection?%s&%s" % (command, boxes),
                                 cookie)
            check(answer.status == 200, "selection: %r" % answer)
        before = peak_kib(service.process.pid)
        with Mail_Server() as mail:
            started = time.monotonic()
            answer = service.get(
                "/album/selection?cmd=send&name=big&to=a@example.org"
                "&size=full%20size", cookie, timeout=600)
            seconds = time.monotonic() - started
            check(answer.status == 200 and b"successful" in answer.body,
                  "mailing: %r" % answer)
            check(len(mail.received()) == 1, "one message expected")
        after = peak_kib(service.process.pid)
        say("pictures: %d of %d KiB (%.1f MiB in all)" %
            (count, picture_bytes // 1024, count * picture_bytes / 2**20))
        say("peak RSS before mailing: %d KiB" % before)
        say("peak RSS after mailing:  %d KiB" % after)
        say("growth of the peak:      %d KiB" % (after - before))
        say("mailing time:            %.2f s" % seconds)
        service.stop()
    finally:
        service.ensure_ended()
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
