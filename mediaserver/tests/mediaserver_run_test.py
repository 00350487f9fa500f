"""The running program: the HTTP port and its answers, the port file (never
written through a link), the stop signals and a peer that resets. The
program runs in a network namespace of the test that leads nowhere, so
its announcements reach no network."""

import os
import signal
import socket
import subprocess
import time
import unittest

import netns
import testkit
from ms_fixtures import BINARY, SERVER, config_args, namespaces_available


def replace_port(port):
    return ["port=%d" % port if line.startswith("port=") else line for line in SERVER]


def raw_exchange(ns, port, request, timeout=5.0):
    with ns.connect(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def curl(ns, url):
    return subprocess.run(ns.argv(["curl", "-si", "--max-time", "5", url]), capture_output=True, timeout=30).stdout


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
class Running(testkit.TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.ns = netns.Alone()

    @classmethod
    def tearDownClass(cls):
        cls.ns.close()

    def setUp(self):
        super().setUp()
        self.runtime = os.path.join(self.tmp, "run")
        self.icon = os.path.join(self.tmp, "icon.jpg")
        with open(self.icon, "wb") as f:
            f.write(b"\xff\xd8JPEG")
        self.big = os.path.join(self.tmp, "big.jpg")
        with open(self.big, "wb") as f:
            f.write(b"x" * (8 << 20))

    def server_lines(self, port=0):
        return replace_port(port) + ["icon=icon.jpg, %s, 48, 48" % self.icon,
                                     "icon=big.jpg, %s, 1, 1, image/jpeg" % self.big]

    def launch(self, port=0, runtime=None, extra=()):
        args = [BINARY] + config_args(self.tmp, server=self.server_lines(port)) + [
            "-archive", os.path.join(self.tmp, "a.list"), "-vstd"] + list(extra)
        return self.start(self.ns.argv(args), env={"UPNP_RUNTIME_DIR": runtime or self.runtime})

    def port_file(self):
        return os.path.join(self.runtime, "server.port")

    def wait_port(self, proc):
        testkit.wait_for(lambda: os.path.exists(self.port_file()) or not proc.running(), what="port file")
        self.assertTrue(proc.running(), proc.output())
        with open(self.port_file()) as f:
            return f.read()

    def test_configured_port_answers_and_closes(self):
        port = testkit.free_port()
        p = self.launch(port, extra=("-v", "info"))
        self.assertEqual(self.wait_port(p), str(port), "the port without a line end")
        self.assertEqual(curl(self.ns, "http://127.0.0.1:%d/icon.jpg" % port),
                         b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n"
                         b"Content-Length: 6\r\nServer: POSIX, UPnP/1.0, Morvane/1.0\r\n\r\n\xff\xd8JPEG")
        head, body = raw_exchange(self.ns, port, b"GET / HTTP/1.1\r\n\r\n").split(b"\r\n\r\n", 1)
        self.assertIn(b"\r\nConnection: close\r\nContent-Length: %d\r\n" % len(body), head)
        self.assertTrue(body.startswith(b'<?xml version="1.0" encoding="utf-8"?><root'), body)
        self.assertEqual(raw_exchange(self.ns, port, b"GET /none HTTP/1.1\r\n\r\n"),
                         b"HTTP/1.0 404 File Not Found\r\n\r\n")
        self.assertEqual(raw_exchange(self.ns, port, b"OPTIONS * HTTP/1.1\r\n\r\n"),
                         b"HTTP/1.0 400 Bad Request\r\n\r\n")
        self.assertEqual(p.stop(signal.SIGTERM), 0)
        self.assertFalse(os.path.exists(self.port_file()), "removed at the end")
        out = p.output()
        self.assertIn("UPnPProcessHTTPPacket. File not found\nUPnPProcessHTTPPacket. Bad Request\n", out)
        self.assertTrue(out.endswith("Application: UPnP media server stopped (SIGTERM)\n"
                                     "Server: destroy content directories:\n"
                                     "Thread mutex destroy (server)\n"
                                     "Release configs.\n"
                                     "Exit\n"), out)

    def test_every_stop_signal_is_named(self):
        for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGPIPE):
            p = self.launch()
            self.wait_port(p)
            self.assertEqual(p.stop(sig), 0, p.output())
            self.assertIn("Application: UPnP media server stopped (%s)\n" % sig.name, p.output())

    def test_peer_reset_during_an_answer_does_not_stop_the_server(self):
        p = self.launch()
        port = int(self.wait_port(p))
        # A plain close before the answer, or a reset halfway: a later send
        # meets a broken pipe, which must not raise SIGPIPE.
        for round in range(6):
            s = self.ns.connect(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /big.jpg HTTP/1.1\r\n\r\n")
            if round % 2:
                s.recv(1024)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            time.sleep(0.1)
        self.assertTrue(p.running(), p.output())
        self.assertEqual(raw_exchange(self.ns, port, b"GET /none HTTP/1.1\r\n\r\n"),
                         b"HTTP/1.0 404 File Not Found\r\n\r\n")
        self.assertNotIn("stopped", p.output())

    def test_port_file_never_follows_links(self):
        os.makedirs(self.runtime)
        victim = os.path.join(self.tmp, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        os.symlink(victim, self.port_file())
        p = self.launch()
        testkit.wait_for(lambda: not os.path.islink(self.port_file()), what="port file replaced")
        self.assertTrue(self.wait_port(p).isdigit())
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")
        self.assertEqual(sorted(os.listdir(self.runtime)), ["server.port"], "no temporary file left")

    def test_unusable_runtime_folder_only_warns(self):
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        linked = os.path.join(self.tmp, "linked")
        os.symlink(elsewhere, linked)
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        for runtime in (linked, os.path.join(blocker, "run")):
            p = self.launch(runtime=runtime)
            p.wait_output("Failed to write server information file: %s/server.port\n" % runtime)
            self.assertTrue(p.running())
            self.assertEqual(p.stop(), 0)
            self.assertEqual(os.listdir(elsewhere), [])

    def test_busy_port_fails_creation_with_its_own_status(self):
        with self.ns.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen(1)
            p = self.launch(busy.getsockname()[1])
            self.assertEqual(p.wait(10), 252, "a failed start is not a stop")
        out = p.output()
        self.assertIn("WebSocket bind failed\nError UPnP initialize.\nApplication: UPnP media server stopped\n", out)
        self.assertTrue(out.endswith("Exit\n"), out)


SCRIPT = r"""
set -e
mount --bind /tmp /mnt
mount -t tmpfs tmpfs /tmp
"$@" > /mnt/$OUT 2>&1 &
pid=$!
for i in $(seq 200); do [ -f /tmp/upnp/server.port ] && break; sleep 0.05; done
echo "port $(cat /tmp/upnp/server.port)"
echo "mode $(stat -c %a /tmp/upnp)"
kill -TERM $pid
wait $pid && echo "status 0"
[ -e /tmp/upnp/server.port ] && echo "left" || echo "removed"
"""


@unittest.skipUnless(namespaces_available() and netns.available(), "no private namespaces here (needs root)")
class DefaultRuntimeFolder(testkit.TempDirTest):
    def test_port_file_under_tmp_upnp(self):
        def seen(path):  # paths under /tmp are reached through /mnt in the namespace
            return "/mnt/" + path[len("/tmp/"):] if path.startswith("/tmp/") else path
        args = [seen(BINARY)] + [seen(a) for a in config_args(self.tmp)] + ["-archive", "/nonexistent", "-vstd"]
        out = os.path.relpath(os.path.join(self.tmp, "out.log"), "/tmp")
        env = dict(os.environ, UPNP_RUNTIME_DIR="", OUT=out)
        ns = netns.Alone()
        try:
            r = subprocess.run(ns.argv(["unshare", "-m", "--propagation", "private", "sh", "-c", SCRIPT, "sh"] + args),
                               capture_output=True, text=True, timeout=60, env=env)
        finally:
            ns.close()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.split("\n")
        self.assertRegex(lines[0], r"^port \d+$")
        self.assertEqual(lines[1:4], ["mode 755", "status 0", "removed"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
