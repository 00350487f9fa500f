"""Shared set-up of the tidecast tests: the real server in a private mount
namespace whose /dev/log is a socket of the test, the producer double, tokens
and a WebSocket client."""

import os
import platform
import sys

# Debian's python3-jwt and python3-websockets live with the system interpreter.
try:
    import jwt  # noqa: F401
    import websockets  # noqa: F401
except ImportError:
    system = os.environ.get("TIDECAST_PYTHON", "/usr/bin/python3")
    if os.path.realpath(sys.executable) == os.path.realpath(system):
        raise
    os.execv(system, [system, "-u"] + sys.argv)

import asyncio
import base64
import ctypes
import re
import signal
import socket
import socketserver
import subprocess
import unittest
import threading
import time

import jwt
import websockets

import testkit

TIDECAST = testkit.binary("tidecast/tidecast")
DOUBLE = testkit.binary("tidecast/tests/tidecast_producer_double")
ORIGIN = 1700000000000000
SLOW = 3.0 if testkit.SANITIZED else 1.0


def namespaces_available():
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    return probe.returncode == 0


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def free_range(size, avoid):
    """First and last port of `size` ports reserved for the test (the
    internal ports), leaving out `avoid` (the server's own port, which it
    refuses in the range). They stay reserved while the server's pool holds
    them, also when no session listens there."""
    first = testkit.reserve_ports(size, avoid=[avoid])
    return first, first + size - 1


class SyslogSink(socketserver.UnixDatagramServer):
    """A datagram socket standing in for /dev/log; records the messages."""

    def __init__(self, dev):
        self.records = []
        sink = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                sink.records.append(self.request[0].decode("utf-8", "replace"))
        super().__init__(os.path.join(dev, "log"), Handler)
        threading.Thread(target=self.serve_forever, args=(0.1,), daemon=True).start()

    def text(self):
        return "\n".join(self.records)

    def close(self):
        self.shutdown()
        self.server_close()


# Gives the program a /dev of its own: the test's log socket and the few nodes it uses.
NAMESPACE_SCRIPT = r"""
d=$1; shift
for n in null zero random urandom; do mount --bind /dev/$n "$d/$n" || exit 99; done
mount --bind "$d" /dev || exit 99
exec "$@"
"""


def isolated(test, folder, argv):
    """argv wrapped to run with a /dev of its own whose log socket is the
    returned sink's."""
    dev = os.path.join(folder, "dev")
    os.makedirs(dev)
    for n in ("null", "zero", "random", "urandom"):
        open(os.path.join(dev, n), "w").close()
    sink = SyslogSink(dev)
    test.addCleanup(sink.close)
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", NAMESPACE_SCRIPT, "sh", dev] + argv, sink


class Server:
    """One tidecast process with its status board, producer log and key."""

    def __init__(self, test, *extra, maxconn=4, auth=True, key=None, serial="SN-%d" % os.getpid(),
                 producer=DOUBLE, env=None, level="debug", vstd=True, wait=True, port=None):
        self.test = test
        self.folder = test.path("server-%d" % len(os.listdir(test.tmp)))
        os.makedirs(self.folder)
        self.board = os.path.join(self.folder, "board")
        os.makedirs(self.board)
        if serial is not None:
            with open(os.path.join(self.board, "sn"), "w") as f:
                f.write(serial)
        self.serial = serial
        self.key = key if key is not None else os.urandom(32)
        self.producer_log = os.path.join(self.folder, "producers")
        self.level = level
        # A port that a program outside the tests' reservations took after
        # it was handed out: another one, rather than a failed test.
        for attempt in range(1 if port or not wait else 5):
            self.port = port or testkit.free_port()
            self.first, self.last = free_range(maxconn, self.port)
            args = ["-p", self.port, "-m", maxconn, "-r", "%d:%d" % (self.first, self.last), "--producer", producer]
            if level:
                args += ["-v", level]
            if vstd:
                args += ["--vstd"]
            if not auth:
                args += ["--noauth"]
            elif self.key:
                keyfile = os.path.join(self.folder, "key")
                with open(keyfile, "w") as f:
                    f.write(base64.b64encode(self.key).decode() + "\n")
                args += ["--auth-key-file", keyfile]
            args += list(extra)
            full_env = {"SYSINFO_PROFILE": self.board, "TIDECAST_PRODUCER_LOG": self.producer_log}
            full_env.update(env or {})
            argv, self.syslog = isolated(test, os.path.join(self.folder, "run%d" % attempt), [TIDECAST] + args)
            self.proc = test.start(argv, env=full_env)
            if not wait or self._listening():
                break
            testkit.release_ports(self.port)
            testkit.release_ports(self.first, maxconn)
        else:
            raise AssertionError("tidecast found every port it was given taken:\n" + self.proc.output())

    def _listening(self):
        """True once this very process listens on its port (it says so at the
        debug level); False when it ended because the port was taken."""
        said = "listening on port: %d" % self.port

        def up():
            if not self.proc.running():
                return "ended"
            return ((self.level != "debug" or said in self.output() + self.syslog.text())
                    and testkit.owns_port(self.proc.pid, self.port))
        if testkit.wait_for(up, 10 * SLOW, what="tidecast listening on port %d" % self.port) is True:
            return True
        if "Server failed to listen on port %d" % self.port in self.output() + self.syslog.text():
            return False
        raise AssertionError("tidecast ended:\n" + self.proc.output())

    def wait_listening(self):
        if not self._listening():
            raise AssertionError("tidecast failed to listen:\n" + self.proc.output())

    def url(self, path="/preview/t1", query=(), token=None, host="127.0.0.1"):
        items = list(query)
        if token is not None:
            items.append(("auth-token", token))
        q = "&".join("%s=%s" % kv for kv in items)
        return "ws://%s:%d%s%s" % (host, self.port, path, "?" + q if q else "")

    def token(self, path="/preview/t1", key=None, algorithm="HS256", **claims):
        now = int(time.time())
        body = {"iss": self.serial, "aud": path[1:], "nbf": now - 60, "exp": now + 600}
        body.update(claims)
        body = {k: v for k, v in body.items() if v is not OMIT}
        return jwt.encode(body, key if key is not None else self.key, algorithm=algorithm)

    def output(self):
        return self.proc.output()

    def wait_log(self, text, timeout=10.0, count=1):
        return testkit.wait_for(lambda: self.output().count(text) >= count, timeout * SLOW,
                                what="%r in the tidecast log" % text)

    def producers(self):
        """(pid, argv) of every producer started so far."""
        try:
            with open(self.producer_log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [(int(l.split("\t")[0]), l.split("\t")[1:]) for l in lines]

    def released(self):
        """Ports of the sessions that have ended, in order."""
        return [int(p) for p in re.findall(r"Session ended, port (\d+) released", self.output())]

    def stop(self, sig=None):
        import signal as _signal
        return self.proc.stop(sig or _signal.SIGTERM, timeout=30 * SLOW)


OMIT = object()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.restype = ctypes.c_long
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_DETACH, PTRACE_SYSCALL, PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_GET_SYSCALL_INFO = 17, 24, 0x4206, 0x4207, 0x420e
PTRACE_O_TRACESYSGOOD = 1
PTRACE_SETOPTIONS = 0x4200
WALL = 0x40000000
# System call numbers differ between architectures: epoll_wait, epoll_pwait,
# epoll_pwait2 and accept, accept4 (arm64 has no epoll_wait).
_SYSCALLS = {
    "x86_64": {"epoll": (232, 281, 441), "accept": (43, 288)},
    "aarch64": {"epoll": (22, 441), "accept": (202, 242)},
}.get(platform.machine())
EPOLL_WAITS = _SYSCALLS["epoll"] if _SYSCALLS else ()


class _SyscallInfo(ctypes.Structure):
    _fields_ = [("op", ctypes.c_uint8), ("pad", ctypes.c_uint8 * 3), ("arch", ctypes.c_uint32),
                ("ip", ctypes.c_uint64), ("sp", ctypes.c_uint64), ("nr", ctypes.c_uint64),
                ("args", ctypes.c_uint64 * 6)]


PTRACE_CONT, PTRACE_GETEVENTMSG, PTRACE_O_TRACECLONE, PTRACE_EVENT_CLONE = 7, 0x4201, 8, 3
ACCEPTS = _SYSCALLS["accept"] if _SYSCALLS else ()


class HeldThread:
    """One thread of the server held still (ptrace) while its others run on:
    a test decides in which order the server learns of two things. The
    tracer is the thread that takes hold: every call on one HeldThread (and
    on the threads next_thread() gives) comes from that same thread."""

    def __init__(self, tid, seized=False):
        if not _SYSCALLS:
            raise unittest.SkipTest("no system call numbers for %s" % platform.machine())
        self.tid = tid
        if not seized:
            self._ptrace(PTRACE_SEIZE, 0, PTRACE_O_TRACESYSGOOD)
            self._ptrace(PTRACE_INTERRUPT)
        self._wait()

    @classmethod
    def watch_threads(cls, pid):
        """Process pid's main thread, watched from now on for the threads it
        starts (next_thread()) and let run on meanwhile."""
        main = cls(pid)
        main._ptrace(PTRACE_SETOPTIONS, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE)
        main._ptrace(PTRACE_CONT)
        return main

    def next_thread(self):
        """The next thread this (watched) main thread starts, held from its
        start; the main thread is let go."""
        while True:
            status = self._wait(forever=True)
            sig = 0
            if status >> 16 == PTRACE_EVENT_CLONE:
                tid = ctypes.c_ulong()
                self._ptrace(PTRACE_GETEVENTMSG, 0, ctypes.addressof(tid))
                self.release()
                return HeldThread(tid.value, seized=True)
            if status >> 16 == 0 and os.WSTOPSIG(status) != signal.SIGTRAP | 0x80:
                sig = os.WSTOPSIG(status)
            self._ptrace(PTRACE_CONT, 0, sig)

    def _ptrace(self, request, addr=0, data=0):
        if _libc.ptrace(request, self.tid, addr, data) < 0:
            e = ctypes.get_errno()
            raise OSError(e, "ptrace %#x of %d: %s" % (request, self.tid, os.strerror(e)))

    def _wait(self, forever=False):
        deadline = time.monotonic() + (120 if forever else 30) * SLOW
        while True:
            tid, status = os.waitpid(self.tid, WALL | os.WNOHANG)
            if tid:
                break
            if time.monotonic() > deadline:
                raise AssertionError("thread %d did not stop within %.0f s" % (self.tid, 30 * SLOW))
            time.sleep(0.001)
        if not os.WIFSTOPPED(status):
            raise AssertionError("thread %d ended while held" % self.tid)
        return status

    def at_event_wait(self):
        """Lets the thread (the main one) run to its next wait for events and
        holds it at the start of that call: every event posted before it has
        been delivered, and what is ready by the time it is let go is seen in
        one pass of its loop."""
        self.at_syscall(EPOLL_WAITS)

    def at_syscall(self, numbers):
        """Lets the thread run to its next call of one of the system calls
        `numbers` and holds it at the start of that call."""
        sig = 0
        while True:
            self._ptrace(PTRACE_SYSCALL, 0, sig)
            status = self._wait()
            sig = 0
            if os.WSTOPSIG(status) == signal.SIGTRAP | 0x80:
                info = _SyscallInfo()
                self._ptrace(PTRACE_GET_SYSCALL_INFO, ctypes.sizeof(info), ctypes.addressof(info))
                if info.op == 1 and info.nr in numbers:
                    return
            elif status >> 16 == 0:
                sig = os.WSTOPSIG(status)  # a signal for the thread: passed on

    def release(self):
        self._ptrace(PTRACE_DETACH)


def threads(pid):
    return {int(t) for t in os.listdir("/proc/%d/task" % pid)}


def zombie(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(") ", 1)[1][0] == "Z"


class Client:
    """A WebSocket connection: its binary messages and how it was closed."""

    def __init__(self, url):
        self.url = url
        self.ws = None
        self.messages = []
        self.code = None
        self.reason = None

    async def open(self):
        self.ws = await websockets.connect(self.url, max_size=None, open_timeout=10 * SLOW)
        return self

    async def receive_all(self, timeout=10.0):
        """Messages until the server closes; the close code and reason."""
        async def loop():
            try:
                async for m in self.ws:
                    self.messages.append(m)
            except websockets.ConnectionClosed:
                pass
        await asyncio.wait_for(loop(), timeout * SLOW)
        self.code, self.reason = self.ws.close_code, self.ws.close_reason
        return self

    async def receive(self, count, timeout=10.0):
        while len(self.messages) < count:
            self.messages.append(await asyncio.wait_for(self.ws.recv(), timeout * SLOW))
        return self.messages

    async def close(self):
        await self.ws.close()


async def session(url, timeout=10.0):
    """Connects, reads until closed; the Client."""
    c = await Client(url).open()
    return await c.receive_all(timeout)


def run(coro):
    return asyncio.run(coro)


def message_header(tracks, i, video=None):
    """The header of the message of the double's packet i (over all tracks)."""
    if video is None:
        video = max((j for j, t in enumerate(tracks) if t == "v"), default=-1)
    stream = i % len(tracks)
    n = i // len(tracks)
    pts = ORIGIN + n * (20000 if tracks[stream] == "a" else 40000)
    kind = 1 if stream == video else 65
    return b"\x00\x0c" + bytes([kind, stream]) + pts.to_bytes(8, "big", signed=True)


def expected_messages(tracks, packets, size=100, video=None):
    """The messages the double's stream gives: header fields and payload."""
    out = []
    for i in range(packets):
        stream = i % len(tracks)
        n = i // len(tracks)
        payload = bytes((stream * 64 + n * 7 + j) % 256 for j in range(size + n))
        out.append(message_header(tracks, i, video) + payload)
    return out
