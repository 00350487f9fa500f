"""Network namespaces made by a test, so the device's SSDP, HTTP and GENA
traffic never reaches another network: a server and a client namespace
joined by veth pairs with multicast routed, or one namespace alone. Names carry the test's pid; every namespace goes at exit, and
ones left by a test that was killed go at the next start."""

import atexit
import ctypes
import itertools
import os
import signal
import socket
import subprocess
import threading

PREFIX = "mstest-"
CLONE_NEWNET = 0x40000000
RUN_DIR = "/run/netns"
# Test address ranges, per link: the server is .1, client hosts .2 up.
LINKS = [("veth0", "cli0", "198.51.100"), ("veth1", "cli1", "203.0.113")]

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_counter = itertools.count()
_live = set()


def _ip(*args):
    r = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))


def _delete(name):
    subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
    _live.discard(name)


def _delete_all():
    for name in list(_live):
        _delete(name)


def _remove_stale():
    try:
        names = os.listdir(RUN_DIR)
    except FileNotFoundError:
        return
    for name in names:
        if not name.startswith(PREFIX):
            continue
        try:
            pid = int(name[len(PREFIX):].split("-")[0])
            os.kill(pid, 0)
        except (ValueError, ProcessLookupError):
            _delete(name)
        except PermissionError:
            pass


def _terminate(signum, frame):
    raise SystemExit(128 + signum)  # unwinds through the tests' cleanups and atexit


atexit.register(_delete_all)
for _sig in (signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_sig) in (signal.SIG_DFL, None):
        signal.signal(_sig, _terminate)


_available = None


def available():
    """True when this process may make network namespaces (root)."""
    global _available
    if _available is None:
        try:
            Namespace("probe").close()
            _available = True
        except (RuntimeError, OSError, subprocess.SubprocessError):
            _available = False
    return _available


class Namespace:
    def __init__(self, role):
        if next(_counter) == 0:
            _remove_stale()
        self.name = "%s%d-%d-%s" % (PREFIX, os.getpid(), next(_counter), role)
        _ip("netns", "add", self.name)
        _live.add(self.name)
        try:
            self.ip("link", "set", "lo", "up")
        except Exception:
            self.close()
            raise

    def ip(self, *args):
        _ip("-n", self.name, *args)

    def argv(self, argv):
        """A command line that runs argv in this namespace."""
        return ["ip", "netns", "exec", self.name] + [str(a) for a in argv]

    def run(self, argv, timeout=60, **kw):
        return subprocess.run(self.argv(argv), capture_output=True, text=True, timeout=timeout, **kw)

    def call(self, fn, *args, **kw):
        """fn(*args) on a thread that has entered the namespace: sockets it
        makes stay in the namespace wherever they are used later."""
        result = {}

        def body():
            try:
                fd = os.open(os.path.join(RUN_DIR, self.name), os.O_RDONLY | os.O_CLOEXEC)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
                result["value"] = fn(*args, **kw)
            except BaseException as e:  # handed to the caller
                result["error"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def socket(self, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        return self.call(socket.socket, family, kind)

    def connect(self, address, timeout=5.0):
        return self.call(socket.create_connection, address, timeout)

    def close(self):
        _delete(self.name)


class Network:
    """A server and a client namespace joined by `links` veth pairs. On link
    i the server's interface is LINKS[i][0] with address .1, the client's
    LINKS[i][1] with `hosts` addresses from .2; multicast is routed over
    the first link."""

    def __init__(self, links=1, hosts=1):
        self.server = Namespace("s")
        try:
            self.client = Namespace("c")
        except Exception:
            self.server.close()
            raise
        try:
            for i in range(links):
                server_if, client_if, net = LINKS[i]
                self.server.ip("link", "add", server_if, "type", "veth", "peer", "name", client_if,
                               "netns", self.client.name)
                self.server.ip("addr", "add", net + ".1/24", "dev", server_if)
                for h in range(hosts):
                    self.client.ip("addr", "add", "%s.%d/24" % (net, 2 + h), "dev", client_if)
                self.server.ip("link", "set", server_if, "up")
                self.client.ip("link", "set", client_if, "up")
            for ns, index in ((self.server, 0), (self.client, 1)):
                ns.ip("route", "add", "224.0.0.0/4", "dev", LINKS[0][index])
        except Exception:
            self.close()
            raise
        self.links = links
        self.hosts = hosts

    @staticmethod
    def server_address(link=0):
        return LINKS[link][2] + ".1"

    @staticmethod
    def client_address(link=0, host=0):
        return "%s.%d" % (LINKS[link][2], 2 + host)

    @staticmethod
    def interfaces(link=0):
        return LINKS[link][0], LINKS[link][1]

    def close(self):
        for ns in ("client", "server"):
            if hasattr(self, ns):
                getattr(self, ns).close()


class Alone(Namespace):
    """One namespace whose only usable interface is "veth0", the end of a
    veth pair whose other end stays in the namespace too: the device's
    announcements go nowhere, and clients reach it on 127.0.0.1 from
    inside."""

    def __init__(self):
        super().__init__("d")
        try:
            self.ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth0end")
            self.ip("addr", "add", "198.51.100.1/24", "dev", "veth0")
            self.ip("link", "set", "veth0end", "up")
            self.ip("link", "set", "veth0", "up")
        except Exception:
            self.close()
            raise
