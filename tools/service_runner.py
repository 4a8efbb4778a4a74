#!/usr/bin/python3
"""Plays the service manager for one program, for local runs and for tests.

Usage: tools/service_runner.py PROGRAM [ARGUMENT...]

Binds a notify socket in a fresh temporary directory, starts PROGRAM with
NOTIFY_SOCKET naming it (in a session of its own, so the terminal's Ctrl-C
reaches only the runner), and prints one line per datagram the program
sends: "notify: " and its fields separated by blanks. Ctrl-C (SIGINT),
SIGTERM and SIGHUP (the terminal closing) given to the runner are sent on to
the program as SIGTERM, the service manager's stop; the handlers are in
place before the program starts, and a stop asked for while it starts is
sent as soon as it runs. Ends with the program, with its exit status (128 plus
the signal number when a signal ended it); when the program failed, the last
line also gives the reason its last status report told, as "systemctl
status" would show it.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile


def say(text):
    """Prints one line; a closed terminal or pipe must not end the runner."""
    try:
        print(text, flush=True)
    except OSError:
        # Later lines, and the flush at exit, go nowhere instead of raising.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)


STATE_NAMES = ("STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
               "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED")


def print_datagrams(sock, last_status):
    """Prints the waiting datagrams; last_status["text"] keeps the value of
    the last STATUS= field."""
    while True:
        try:
            data = sock.recv(65536)
        except BlockingIOError:
            return
        fields = [f for f in data.decode("utf-8", "replace").split("\n") if f]
        for field in fields:
            if field.startswith("STATUS="):
                last_status["text"] = field[len("STATUS="):]
        say("notify: " + " ".join(fields))


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="service_runner.") as directory:
        address = os.path.join(directory, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(address)
        sock.setblocking(False)
        environment = dict(os.environ, NOTIFY_SOCKET=address)
        running = {"child": None, "stop": False}
        last_status = {"text": None}

        def stop(signal_number, frame):
            # Passed on before anything is printed: the print may fail when
            # the terminal has gone.
            running["stop"] = True
            if running["child"] is not None:
                try:
                    running["child"].send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
            say("service_runner: stop requested")

        # Before the child exists, so that no stop can end the runner alone
        # and leave the program without a parent.
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signal_number, stop)
        try:
            child = subprocess.Popen(argv[1:], env=environment,
                                     start_new_session=True)
        except OSError as error:
            sys.stderr.write("service_runner: cannot start %s: %s\n" %
                             (argv[1], error))
            return 127
        running["child"] = child
        if running["stop"]:
            child.send_signal(signal.SIGTERM)
        say("service_runner: started %s (pid %d)" % (argv[1], child.pid))
        process = os.pidfd_open(child.pid)
        try:
            while True:
                ready, _, _ = select.select([sock, process], [], [])
                if sock in ready:
                    print_datagrams(sock, last_status)
                if process in ready:
                    break
        finally:
            os.close(process)
        status = child.wait()
        print_datagrams(sock, last_status)
        sock.close()
    if status < 0:
        say("service_runner: %s ended by signal %d" % (argv[1], -status))
        return 128 - status
    reason = last_status["text"]
    if status != 0 and reason and reason not in STATE_NAMES:
        say("service_runner: %s exited with status %d: %s" %
            (argv[1], status, reason))
    else:
        say("service_runner: %s exited with status %d" % (argv[1], status))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
