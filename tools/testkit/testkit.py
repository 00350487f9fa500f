"""Small helper for integration tests: run the real programs, wait for a
condition with a deadline, collect their output, stop them."""

import errno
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


# Ports the tests hand to the programs they run: below the kernel's ephemeral
# range (32768 and up), so that the source port of some test's outgoing
# connection cannot take one before the program under test listens on it.
PORT_FIRST, PORT_LAST = 20000, 31999
# Every test reserves its ports here (one lock file a port, flock) for as long
# as it uses them: the kernel drops a dead test's locks with its process.
# One folder for every run on the machine, whichever tree it comes from.
PORT_LOCKS = os.environ.get("MORVANE_PORT_LOCKS", "/tmp/morvane-port-locks")

_reserved = {}  # port -> descriptor holding its lock
_scopes = []    # ports reserved during each running TempDirTest


def _lock_port(port):
    """The descriptor of port's lock, held now, or None when another holds it."""
    if not os.path.isdir(PORT_LOCKS):
        os.makedirs(PORT_LOCKS, exist_ok=True)
        try:
            os.chmod(PORT_LOCKS, 0o1777)
        except PermissionError:
            pass
    path = os.path.join(PORT_LOCKS, str(port))
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return None
        # Its last holder removes the file before it lets go: a lock on a
        # file no longer at the path holds nothing.
        try:
            if os.stat(path).st_ino == os.fstat(fd).st_ino:
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)


def _bindable(port, kind):
    families = [(socket.AF_INET, "0.0.0.0")]
    if socket.has_ipv6:
        families.append((socket.AF_INET6, "::"))
    for family, host in families:
        try:
            s = socket.socket(family, kind)
        except OSError:
            continue  # no IPv6 here
        with s:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                s.bind((host, port))
            except OSError as e:
                if family == socket.AF_INET6 and e.errno == errno.EADDRNOTAVAIL:
                    continue
                return False
    return True


def reserve_ports(count=1, kind=socket.SOCK_STREAM, avoid=()):
    """The first of `count` consecutive ports that no other test holds and
    that are free now on every address (TCP by default, SOCK_DGRAM for UDP),
    leaving out `avoid`. They stay reserved until release_ports(), the end of
    the TempDirTest case that took them, or the end of the process."""
    avoid = set(avoid)
    rng = random.Random(os.getpid() * 104729 + time.monotonic_ns())
    for _ in range(500):
        first = rng.randrange(PORT_FIRST, PORT_LAST + 2 - count)
        ports = range(first, first + count)
        if avoid.intersection(ports) or any(p in _reserved for p in ports):
            continue
        held = []
        for p in ports:
            fd = _lock_port(p)
            if fd is None:
                break
            held.append(fd)
            _reserved[p] = fd
        if len(held) == count and all(_bindable(p, kind) for p in ports):
            if _scopes:
                _scopes[-1].extend(ports)
            return first
        release_ports(first, len(held))
    raise AssertionError("no %d free port(s) from %d to %d" % (count, PORT_FIRST, PORT_LAST))


def release_ports(first, count=1):
    """Lets go of ports reserve_ports() gave."""
    for p in range(first, first + count):
        fd = _reserved.pop(p, None)
        if fd is None:
            continue
        try:
            os.unlink(os.path.join(PORT_LOCKS, str(p)))
        except FileNotFoundError:
            pass
        os.close(fd)


def free_port(kind=socket.SOCK_STREAM):
    """A port reserved for this test (reserve_ports()) and free now."""
    return reserve_ports(1, kind)


def _listening_inodes(pid, port, kind):
    """Socket inodes listening on port (TCP) or bound to it (UDP), as the
    network namespace of process pid sees them."""
    inodes = set()
    for table in (("tcp", "tcp6") if kind == socket.SOCK_STREAM else ("udp", "udp6")):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except (FileNotFoundError, ProcessLookupError):
            continue
        for row in rows:
            fields = row.split()
            state = fields[3]
            if int(fields[1].rsplit(":", 1)[1], 16) == port and (kind != socket.SOCK_STREAM or state == "0A"):
                inodes.add(fields[9])
    return inodes


def _process_tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def owns_port(pid, port, kind=socket.SOCK_STREAM):
    """Whether process pid, or a process it started, listens on port (TCP) or
    is bound to it (UDP)."""
    inodes = _listening_inodes(pid, port, kind)
    if not inodes:
        return False
    wanted = {"socket:[%s]" % i for i in inodes}
    for p in _process_tree(pid):
        try:
            fds = os.listdir("/proc/%d/fd" % p)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%d/fd/%s" % (p, fd)) in wanted:
                    return True
            except OSError:
                pass
    return False


def wait_listening(proc, port, timeout=10.0, kind=socket.SOCK_STREAM, what=None):
    """Waits until proc (a Proc) itself listens on port: another program that
    listens there does not count. False when proc ends first."""
    return wait_for(lambda: owns_port(proc.pid, port, kind) or (not proc.running() and "ended"), timeout,
                    what=what or "%s listening on port %d" % (proc.argv[0], port)) is True


def start_listening(start, kind=socket.SOCK_STREAM, timeout=10.0, attempts=5):
    """Runs start(port) (which returns a started Proc) on a reserved port
    until the program listens there itself; a port some program outside the
    reservations took meanwhile makes it try another. Returns (port, proc)."""
    for _ in range(attempts):
        port = free_port(kind)
        proc = start(port)
        if wait_listening(proc, port, timeout, kind):
            return port, proc
        release_ports(port)
    raise AssertionError("%s did not listen on any of %d ports:\n%s" % (proc.argv[0], attempts, proc.output()))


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
        # The ports the case reserves, released once its programs have ended.
        self._ports = []
        _scopes.append(self._ports)

    def tearDown(self):
        for p in self._procs:
            p.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        ports = getattr(self, "_ports", None)
        if ports is not None:
            del _scopes[next(i for i, s in enumerate(_scopes) if s is ports)]
            for p in ports:
                release_ports(p)
            self._ports = None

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
