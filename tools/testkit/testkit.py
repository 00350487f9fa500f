"""Small helper for integration tests: run the real programs, wait for a
condition with a deadline, collect their output, stop them."""

import fcntl
import glob
import os
import random
import shutil
import signal as _signal
import socket
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("MORVANE_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("MORVANE_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
SANITIZED = bool(os.environ.get("MORVANE_SANITIZE"))


def binary(relpath):
    """Path of a program in the build tree, e.g. binary('avfeed/avfeed')."""
    return os.path.join(BUILD, relpath)


def gl_preload():
    """What a GUI test preloads into the program it tests: under the
    sanitizers, Mesa's GL driver (cmake/Testing.cmake), so that it stays
    loaded until the program's leak check."""
    driver = os.environ.get("MORVANE_GL_DRIVER", "")
    return [driver] if driver else []


def wait_for(cond, timeout=10.0, interval=0.05, what="condition"):
    """Poll cond() until it returns a true value; fail after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


class Proc:
    """A started program whose combined output goes to a log file."""

    def __init__(self, argv, env=None, cwd=None, stdin=subprocess.DEVNULL):
        self.argv = [str(a) for a in argv]
        fd, self.logpath = tempfile.mkstemp(prefix="proc-", suffix=".log")
        self._log = os.fdopen(fd, "w+b")
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.p = subprocess.Popen(self.argv, stdout=self._log, stderr=subprocess.STDOUT,
                                  stdin=stdin, env=full_env, cwd=cwd, start_new_session=True)

    @property
    def pid(self):
        return self.p.pid

    def output(self):
        with open(self.logpath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, text, timeout=10.0):
        return wait_for(lambda: text in self.output(), timeout, what="%r in output of %s" % (text, self.argv[0]))

    def running(self):
        return self.p.poll() is None

    def signal(self, sig):
        if self.running():
            self.p.send_signal(sig)

    def wait(self, timeout=10.0):
        return self.p.wait(timeout)

    def stop(self, sig=_signal.SIGTERM, timeout=10.0):
        """Send sig and wait; kill the process group if it does not end in time."""
        if self.running():
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, _signal.SIGKILL)
                self.p.wait()
                raise AssertionError("%s did not stop within %.1fs:\n%s" % (self.argv[0], timeout, self.output()))
        return self.p.returncode

    def close(self):
        if self.running():
            try:
                os.killpg(self.p.pid, _signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.p.wait()
        self._log.close()
        try:
            os.unlink(self.logpath)
        except FileNotFoundError:
            pass


def board_key(board, key):
    """A status-board value read under the board's lock (writers replace a value
    while holding it exclusively), or None when the key does not exist."""
    try:
        with open(os.path.join(board, key)) as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            return f.read()
    except FileNotFoundError:
        return None


def free_port(kind=socket.SOCK_STREAM):
    """A port number that is free now on every address (TCP by default,
    SOCK_DGRAM for UDP). It lies below the kernel's ephemeral range, so the
    source port of some other test's outgoing connection cannot take it
    before the program under test listens on it."""
    rng = random.Random(os.getpid() * 104729 + time.monotonic_ns())
    for _ in range(500):
        port = rng.randrange(20000, 32000)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        return port
    raise AssertionError("no free port below the ephemeral range")


def ksim_run_unusable():
    """Why tools/ksim-run cannot run here (root, /dev/fuse, a mount namespace), or None."""
    if os.geteuid() != 0:
        return "needs root (ksim-run makes a mount namespace)"
    if not os.path.exists("/dev/fuse"):
        return "needs /dev/fuse"
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return "cannot make a mount namespace here"
    return None


def remove_channel(name):
    """Remove what a shared-memory channel (and channels whose names start with it)
    left in /dev/shm."""
    for leftover in glob.glob("/dev/shm/morvane-shm-%s*" % glob.escape(name)):
        try:
            os.unlink(leftover)
        except FileNotFoundError:
            pass


def run(argv, env=None, timeout=60, cwd=None, input=None):
    """Run to completion; returns CompletedProcess with text stdout/stderr."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([str(a) for a in argv], env=full_env, cwd=cwd, timeout=timeout,
                          capture_output=True, text=True, input=input)


class TempDirTest(unittest.TestCase):
    """A test case with a private temporary folder (self.tmp) and process cleanup."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane-test-")
        self._procs = []

    def tearDown(self):
        for p in self._procs:
            p.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, argv, **kw):
        p = Proc(argv, **kw)
        self._procs.append(p)
        return p

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


KSIM_RUN = os.path.join(SOURCE, "tools", "ksim-run")
KSIMD = binary("platform/ksim/ksimd/ksimd")
# Lays a board's /etc/VERSIONS over /etc for the program it runs.
WITH_VERSIONS = os.path.join(SOURCE, "avfeed", "tests", "with_versions.sh")


class KsimRunTest(TempDirTest):
    """A test that runs shell scripts inside tools/ksim-run with a simulated
    card, writing into a channel of its own (self.channel); skipped where
    ksim-run cannot run."""

    channel_prefix = "ksim"

    def setUp(self):
        super().setUp()
        why = ksim_run_unusable()
        if why:
            self.skipTest(why)
        self.channel = "%s%d" % (self.channel_prefix, os.getpid())

    def tearDown(self):
        super().tearDown()
        remove_channel(self.channel)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def assert_ksim_clean(self, stderr, logs):
        """The simulator found no fault and nothing was left behind."""
        for text in ("ksim reported", "left behind", "still allocated"):
            self.assertNotIn(text, stderr, logs)

    def run_script(self, card, lines, env, logs, timeout=240, options=()):
        """Runs the script's lines with sh inside ksim-run on the card, with
        KSIMD, WITH (WITH_VERSIONS), DIR (the test's folder), CH (the channel)
        and SYSINFO_PROFILE (a board in the folder) in its environment besides
        env; options go to ksim-run before the command; checks ksim-run's
        errors are clean and returns the logs (the files named in logs, then
        ksim-run's errors)."""
        full_env = {"KSIMD": KSIMD, "WITH": WITH_VERSIONS, "DIR": self.path(), "CH": self.channel,
                    "SYSINFO_PROFILE": self.path("board")}
        full_env.update(env)
        r = run([KSIM_RUN, "--card", card, *options, "--", "sh", "-c", "\n".join(lines)], env=full_env,
                timeout=timeout)
        text = "\n".join(self.read(n) for n in logs) + r.stderr
        self.assert_ksim_clean(r.stderr, text)
        return text


FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
needs_faketime = unittest.skipUnless(os.path.exists(FAKETIME), "needs libfaketime")


class FakeWallClock:
    """A wall clock that set() moves for the programs started with env();
    their monotonic clock stays the real one. Keeps its offset file in the
    test's folder and removes the shared-memory objects libfaketime leaves
    behind (per process that exec()s or is killed)."""

    def __init__(self, test):
        self.offset_file = test.path("faketime-offset")
        self.set("+0")
        before = set(glob.glob("/dev/shm/*faketime_s*"))

        def remove_leftovers():
            for leftover in set(glob.glob("/dev/shm/*faketime_s*")) - before:
                try:
                    os.unlink(leftover)
                except FileNotFoundError:
                    pass
        test.addCleanup(remove_leftovers)

    def set(self, offset):
        """offset as libfaketime reads it: "+3600", "-0.5", ..."""
        with open(self.offset_file, "w") as f:
            f.write(offset + "\n")

    def env(self):
        asan = os.environ.get("ASAN_OPTIONS", "")
        return {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": self.offset_file, "FAKETIME_NO_CACHE": "1",
                "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


def main():
    unittest.main(verbosity=2)
