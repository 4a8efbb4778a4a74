"""Tests of the scripts in tools/: the service runner passes the stop on
when its terminal or output is gone, and serve.sh names the port that the
console host really listens on.

Usage: tools_test.py SAMPLE_SERVICE HOTPLUG_PELMOR

Everything stays on 127.0.0.1; every wait is bounded and waits on a
descriptor, never on the clock alone.
"""

import fcntl
import http.client
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                     "tools")
TIMEOUT = 30.0
SAMPLE_SERVICE = None
HOTPLUG_PELMOR = None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_until(fd, text, timeout=TIMEOUT):
    """Reads fd until its output holds text; returns the output so far."""
    output = b""
    while text.encode() not in output:
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            raise AssertionError("no %r within %.0f s in %r" %
                                 (text, timeout, output))
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # a terminal whose other side is gone
            chunk = b""
        if not chunk:
            raise AssertionError("output ended before %r: %r" %
                                 (text, output))
        output += chunk
    return output.decode()


def listening_addresses(port):
    """The local addresses (hexadecimal, as /proc/net shows them) of the
    sockets listening on port."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    address, hex_port = fields[1].split(":")
                    if int(hex_port, 16) == port and fields[3] == "0A":
                        found.add(address)
        except FileNotFoundError:
            pass
    return found


def service_pid(output):
    """The pid in the runner's line "service_runner: started ... (pid N)"."""
    line = next(l for l in output.splitlines() if "(pid " in l)
    return int(line.split("(pid ")[1].split(")")[0])


class ServiceRunnerTest(unittest.TestCase):
    """The runner must pass the stop on even when it cannot print."""

    def run_and_stop(self, start, stop):
        """Starts the runner with start() -> (process, output fd), waits for
        the service's ready report, stops it with stop(process, fd) and
        checks that the service ended and the runner passed its status on."""
        runner, output = start()
        service = None
        try:
            text = read_until(output, "notify: READY=1 STATUS=RUNNING")
            service = os.pidfd_open(service_pid(text))
            stop(runner, output)
            self.assertEqual(runner.wait(TIMEOUT), 0)
            ended, _, _ = select.select([service], [], [], TIMEOUT)
            self.assertTrue(ended, "the service outlived the runner")
        finally:
            if service is not None:
                if not select.select([service], [], [], 0)[0]:
                    signal.pidfd_send_signal(service, signal.SIGKILL)
                os.close(service)
            if runner.poll() is None:
                runner.kill()
                runner.wait()

    def test_a_closed_pipe_does_not_keep_the_stop_back(self):
        for stop_signal in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=stop_signal):

                def start():
                    runner = subprocess.Popen(
                        ["/usr/bin/python3",
                         os.path.join(TOOLS, "service_runner.py"),
                         SAMPLE_SERVICE],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    return runner, runner.stdout.fileno()

                def stop(runner, output):
                    runner.stdout.close()
                    runner.send_signal(stop_signal)

                self.run_and_stop(start, stop)

    def test_closing_the_terminal_stops_the_service(self):
        master, slave = pty.openpty()

        def start():
            # The runner leads a session whose controlling terminal is the
            # pseudo-terminal, as in a terminal window.
            runner = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(TOOLS, "service_runner.py"),
                 SAMPLE_SERVICE],
                stdin=slave, stdout=slave, stderr=slave,
                start_new_session=True,
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            os.close(slave)
            return runner, master

        def stop(runner, output):
            # The window closes: the runner gets SIGHUP and every later
            # write to the terminal fails.
            os.close(output)

        self.run_and_stop(start, stop)


class ServeTest(unittest.TestCase):
    """serve.sh from a copy of the tree layout it expects: tools/serve.sh
    beside build/bin/hotplug_pelmor."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="pelmor_tools_test.")
        os.makedirs(os.path.join(self.top, "tools"))
        os.makedirs(os.path.join(self.top, "build", "bin"))
        shutil.copy(os.path.join(TOOLS, "serve.sh"),
                    os.path.join(self.top, "tools"))
        os.symlink(HOTPLUG_PELMOR,
                   os.path.join(self.top, "build", "bin", "hotplug_pelmor"))
        self.tree = os.path.join(self.top, "tree")
        os.makedirs(os.path.join(self.tree, "pictures"))
        # Keeps the module's server on the loopback address.
        with open(os.path.join(self.tree, "hotplug_pelmor.ini"), "w") as ini:
            ini.write("Server_Host 127.0.0.1\n")

    def tearDown(self):
        shutil.rmtree(self.top)

    def serve(self, port, check, text=None):
        """Runs serve.sh on the tree with pelmor.xml on port (or text as
        pelmor.xml), calls check(output) once the module serves, then stops
        it with Q."""
        if text is None:
            text = ('<SERVER port="%d" prefetch_thumbnails="false">\n'
                    '<FILECATALOG mountedpoint="/" root="./pictures"/>\n'
                    '</SERVER>\n' % port)
        with open(os.path.join(self.tree, "pelmor.xml"), "w") as xml:
            xml.write(text)
        serve = subprocess.Popen(
            [os.path.join(self.top, "tools", "serve.sh"), self.tree],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        try:
            check(read_until(serve.stdout.fileno(),
                             "type Q to stop the module"))
            serve.stdin.write(b"Q")
            serve.stdin.close()
            self.assertEqual(serve.wait(TIMEOUT), 0)
        finally:
            if serve.poll() is None:
                serve.kill()
                serve.wait()
            serve.stdout.close()

    def test_listens_on_this_machine_only_unless_the_tree_says(self):
        ini = os.path.join(self.tree, "hotplug_pelmor.ini")
        # No ini file, then one without Server_Host: the loopback address is
        # written into it, once.
        os.remove(ini)
        for earlier in (None, "Session_Lifetime 900"):
            with self.subTest(earlier=earlier):
                if earlier is not None:
                    with open(ini, "w") as text:
                        text.write(earlier)
                port = free_port()

                def check(output):
                    self.assertIn("Note: wrote Server_Host 127.0.0.1 into %s"
                                  % ini, output)
                    self.assertEqual(listening_addresses(port),
                                     {"0100007F"})

                self.serve(port, check)
                with open(ini) as text:
                    lines = text.read().splitlines()
                self.assertEqual(lines[-1], "Server_Host 127.0.0.1")
                if earlier is not None:
                    self.assertEqual(lines[0], earlier)
                before = lines
                self.serve(free_port(),
                           lambda output: self.assertNotIn("Note: wrote",
                                                           output))
                with open(ini) as text:
                    self.assertEqual(text.read().splitlines(), before)
                os.remove(ini)
        # The tree's own setting stands, in either file and in any case.
        with open(os.path.join(self.tree, "aws.ini"), "w") as text:
            text.write("# the tree's own\n  server_HOST = 127.0.0.1\n")
        self.serve(free_port(),
                   lambda output: self.assertNotIn("Note: wrote", output))
        self.assertFalse(os.path.exists(ini))

    def test_prints_the_port_that_pelmor_xml_sets(self):
        cases = [
            ("one SERVER", '<SERVER port=" {port} " prefetch_thumbnails='
             '"false">\n<FILECATALOG mountedpoint="/" root="./pictures"/>\n'
             '</SERVER>\n'),
            ("the last port wins", '<CONFIG>\n<SERVER port="{other}"/>\n'
             '<SERVER prefetch_thumbnails="false"/>\n<SERVER port="{port}"/>'
             '\n<FILECATALOG mountedpoint="/" root="./pictures"/>\n'
             '</CONFIG>\n'),
        ]
        for name, text in cases:
            with self.subTest(name):
                port = free_port()

                def check(output):
                    self.assertIn(
                        "Open http://localhost:%d/photos/ in a browser.\n" %
                        port, output)
                    connection = http.client.HTTPConnection(
                        "127.0.0.1", port, timeout=TIMEOUT)
                    connection.request("GET", "/photos/")
                    self.assertEqual(connection.getresponse().status, 200)
                    connection.close()

                self.serve(port, check,
                           text.format(port=port, other=free_port()))


if __name__ == "__main__":
    SAMPLE_SERVICE, HOTPLUG_PELMOR = (os.path.abspath(p) for p in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1], verbosity=2)
