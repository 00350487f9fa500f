"""loadwatchd against the real /proc/stat and the loopback interface, with the
status board in a temporary folder, a fake pidstat on PATH and its syslog
lines caught on a private /dev/log (a private mount namespace)."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import testkit

LOADWATCHD = testkit.binary("loadwatchd/loadwatchd")
USAGE = "Usage: loadwatchd [--interval sec] [--cpu-threshold %] [--net-iface eth0]\n"

FAKE_PIDSTAT = """#!/bin/sh
echo "$@" > "$(dirname "$0")/args"
echo "$LC_ALL" > "$(dirname "$0")/locale"
sleep "$3"
cat <<'EOF'
Linux 6.1.0 (box) 	01/02/2024 	_x86_64_	(4 CPU)

Average:      UID       PID    %usr %system  %guest   %wait    %CPU   CPU  Command
Average:        0       101    3.00    1.00    0.00    0.00    4.00     -  /usr/bin/avfeed -i local:0
Average:        0       102   50.00    5.00    0.00    0.00   55.00     -  busy loop
EOF
"""


def mount_namespaces_work():
    r = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    return r.returncode == 0


class Syslog:
    """A datagram socket standing in for /dev/log inside a private mount namespace."""

    def __init__(self, folder):
        self.dev = os.path.join(folder, "dev")
        os.makedirs(self.dev)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(self.dev, "log"))
        self.sock.settimeout(0.2)
        self.lines = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.lines.append(data.decode("utf-8", "replace"))

    def wrap(self, argv):
        return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /dev && exec "$@"', self.dev] + list(argv)

    def messages(self):
        """Message texts after the "ident: " of each line."""
        with self.lock:
            return [l.split(": ", 1)[1] if ": " in l else l for l in self.lines]

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class LoadwatchdTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        if not mount_namespaces_work():
            self.skipTest("needs a private mount namespace for /dev/log")
        self.board = self.path("board")
        self.syslog = Syslog(self.tmp)
        self.env = {"SYSINFO_PROFILE": self.board}

    def tearDown(self):
        self.syslog.close()
        super().tearDown()

    def key(self, name):
        return testkit.board_key(self.board, name)

    def test_help_and_bad_arguments(self):
        r = testkit.run([LOADWATCHD, "--help"])
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(USAGE + "Options:\n"), r.stdout)
        for text in ("-h [ --help ]", "Print help messages", "--interval arg (=5)", "Poll interval in secconds",
                     "--cpu-threshold arg (=70)", "cpu threshold", "--net-iface arg (=eth0)", "network interface"):
            self.assertIn(text, r.stdout)
        self.assertTrue(r.stdout.endswith("\n\n"))

        for args in (["--interval", "0"], ["--interval", "-5"], ["--interval", "x"], ["--bogus"],
                     ["--net-iface", "../../tmp"], ["--net-iface", ""], ["stray"]):
            with self.subTest(args=args):
                before = len(self.syslog.messages())
                r = testkit.run(self.syslog.wrap([LOADWATCHD] + args), env=self.env, timeout=20)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                testkit.wait_for(lambda: len(self.syslog.messages()) >= before + 2, timeout=5, what="log lines")
                new = self.syslog.messages()[before:]
                self.assertTrue(new[0].startswith("incorrect arguments: "), new)
                self.assertIn("Poll interval in secconds", new[1])
        self.assertFalse(os.path.exists(self.board))

    def test_writes_loopback_and_cpu_keys_and_stops_on_sigterm(self):
        p = self.start(self.syslog.wrap([LOADWATCHD, "--interval", "1", "--net-iface", "lo",
                                         "--cpu-threshold", "101"]), env=self.env)
        testkit.wait_for(lambda: self.key("system/cpu_usage") is not None, timeout=15, what="cpu_usage")
        testkit.wait_for(lambda: self.key("network/interfaces/lo/rx") is not None, timeout=15, what="rx")
        load = self.key("system/cpu_usage")
        self.assertRegex(load, r"^\d+$")
        self.assertLessEqual(int(load), 100)
        for name in ("rx", "tx"):
            self.assertRegex(self.key("network/interfaces/lo/" + name), r"^\d+$")
        self.assertEqual(self.key("network/interfaces/lo/speed"), "0")  # lo has no link speed
        self.assertIsNone(self.key("system/cpu_highload"))
        t0 = time.monotonic()
        self.assertEqual(p.stop(signal.SIGTERM, timeout=10), 0)
        self.assertLess(time.monotonic() - t0, 3.0)

    def test_long_sleep_ends_early_on_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                p = self.start(self.syslog.wrap([LOADWATCHD, "--interval", "60", "--net-iface", "lo"]),
                               env=self.env)
                time.sleep(0.5)
                t0 = time.monotonic()
                self.assertEqual(p.stop(sig, timeout=10), 0)
                self.assertLess(time.monotonic() - t0, 3.0)

    def test_high_load_raises_flag_and_reports_top_processes(self):
        bindir = self.path("bin")
        os.makedirs(bindir)
        fake = os.path.join(bindir, "pidstat")
        with open(fake, "w") as f:
            f.write(FAKE_PIDSTAT)
        os.chmod(fake, 0o755)
        self.start([sys.executable, "-c", "while True: pass"])  # keeps one core busy
        env = dict(self.env, PATH=bindir + ":" + os.environ.get("PATH", ""), LC_ALL="fr_FR.UTF-8")
        p = self.start(self.syslog.wrap([LOADWATCHD, "--interval", "1", "--net-iface", "lo",
                                         "--cpu-threshold", "1"]), env=env)
        testkit.wait_for(lambda: self.key("system/cpu_highload") == "true", timeout=20, what="high-load flag")
        testkit.wait_for(lambda: any("busy loop" in m for m in self.syslog.messages()), timeout=20,
                         what="report lines")
        msgs = self.syslog.messages()
        i = next(n for n, m in enumerate(msgs) if m.startswith("CPU load: ") and "over threshold (1)" in m)
        self.assertEqual(msgs[i + 1:i + 3], ["    102 55%  busy loop", "    101 4%  /usr/bin/avfeed -i local:0"])
        with open(os.path.join(bindir, "args")) as f:
            self.assertEqual(f.read(), "-I -l 1 1\n")
        with open(os.path.join(bindir, "locale")) as f:
            self.assertEqual(f.read(), "C\n")
        self.assertEqual(p.stop(signal.SIGTERM, timeout=10), 0)


if __name__ == "__main__":
    testkit.main()
