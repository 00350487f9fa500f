"""Answers that go out as their peers read them, on a test network whose
veth keeps the kernel from absorbing a large answer as loopback would:
beside a peer that asked for /getcontent (over 400 kB) and reads it
slowly or not at all, other hosts' Browse, description and M-SEARCH are
answered at once; a slow reader gets every byte; a peer that stops reading
is cut off after the send timeout; a 400 for an overlong head reaches its
client whole instead of a reset."""

import json
import os
import socket
import threading
import time
import unittest

import netns
import testkit
from cd_fixtures import make_sample, recording_name, write_lines
from device_fixtures import Device, Procs, collect, msearch_text, parse_response, search_socket, server_lines

RECORDINGS = 1200
SEND_TIMEOUT = 5.0
# Each answer beside a slow peer: a send that waited on that peer took 9 s
# and more here; 2 s leaves room for a loaded machine and the sanitizers.
WITHIN = 2.0


def browse_args():
    return [("ObjectID", "0"), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"), ("StartingIndex", "0"),
            ("RequestedCount", "0"), ("SortCriteria", "")]


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
class SlowPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = testkit.tempfile.mkdtemp(prefix="morvane-send-")
        cls.procs = Procs()
        cls.net = None
        try:
            sample = make_sample(cls.tmp)
            channel = os.path.join(cls.tmp, "ch1")
            os.makedirs(channel)
            for i in range(RECORDINGS):
                # Long names, as the recorder's titled ones: about 450 bytes an item.
                name = recording_name(1600000000 + 60 * i, "lecture%04d-%s" % (i, "x" * 150))
                os.link(sample, os.path.join(channel, name))
            archive = os.path.join(cls.tmp, "archive.list")
            write_lines(archive, ["Lectures, %s, *.ts, http://[ip]:8080/video1/[fname]" % channel])
            cls.net = netns.Network(hosts=4)
            cls.dev = Device(cls.procs, cls.net, cls.tmp, archive=archive, server=server_lines())
            status, headers, body = cls.dev.request("GET", "/getcontent", timeout=20.0)
            if status != "HTTP/1.1 200 OK" or int(headers["content-length"]) != len(body):
                raise AssertionError("the whole /getcontent: %r %r, %d bytes" % (status, headers, len(body)))
            cls.content = body
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.procs.close()
        if cls.net:
            cls.net.close()
        testkit.shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_answer_is_large(self):
        items = json.loads(self.content)
        self.assertEqual(len([i for i in items if "lecture" in i["URI"]]), RECORDINGS)
        self.assertGreater(len(self.content), 400000, "more than the socket buffers of a link take")

    # ---- helpers ----

    def peer(self, host, window=None):
        """A connection from client host `host` that asked for /getcontent;
        window: its receive buffer, else the kernel's to grow."""
        def connect():
            s = socket.socket()
            if window:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
            s.bind((self.net.client_address(0, host), 0))
            s.settimeout(20.0)
            s.connect((self.dev.address, self.dev.port))
            return s
        s = self.net.client.call(connect)
        s.sendall(("GET /getcontent HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (self.dev.address, self.dev.port)).encode())
        return s

    def timed_requests(self, host, count, pause=0.0):
        """count Browses and description fetches from host: the slow ones
        as (what, seconds, status)."""
        slow = []
        for i in range(count):
            for what in ("Browse", "GET /"):
                start = time.monotonic()
                if what == "Browse":
                    status, _, _ = self.dev.soap("cds", "Browse", browse_args(), source=self.net.client_address(0, host),
                                                 timeout=WITHIN + 8)
                else:
                    status, _, _ = self.dev.request("GET", "/", source=self.net.client_address(0, host),
                                                    timeout=WITHIN + 8)
                took = time.monotonic() - start
                if status != "HTTP/1.1 200 OK" or took > WITHIN:
                    slow.append((what, round(took, 2), status))
            time.sleep(pause)
        return slow

    def read_rest(self, s, received):
        """Reads to the end: (bytes, how it ended)."""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return received, "closed"
                received += chunk
        except ConnectionResetError:
            return received, "reset"
        except socket.timeout:
            return received, "timed out"

    # ---- the rows ----

    def test_peer_that_reads_nothing_holds_no_one(self):
        waits = "HTTP connection from %s: the answer waits for the peer" % self.net.client_address(0, 1)
        for window in (None, 4096):  # the kernel's receive buffer, a small one
            with self.subTest(window=window):
                before = self.dev.output().count(waits)
                quiet = self.peer(1, window)
                try:
                    testkit.wait_for(lambda: self.dev.output().count(waits) > before, timeout=10.0, interval=0.02,
                                     what=waits)
                    self.assertEqual(self.timed_requests(0, 3), [])
                    asker = search_socket(self.net, self.net.client_address(0, 2))
                    with asker:
                        asker.sendto(msearch_text("upnp:rootdevice", mx=1), ("239.255.255.250", 1900))
                        answers = collect([asker], WITHIN + 1.0, until=1)[asker]
                    self.assertEqual(len(answers), 1, "M-SEARCH answered beside the quiet peer")
                finally:
                    quiet.close()

    def test_peer_reading_8_kb_a_second_gets_every_byte(self):
        # A window of a few segments, as a phone on a weak link has: the
        # kernels' buffers cannot take the answer off the server.
        reader = self.peer(1, window=16384)
        received = b""
        slow = []
        asking = threading.Thread(target=lambda: slow.extend(self.timed_requests(0, 6, pause=1.5)))
        try:
            start = time.monotonic()
            asking.start()
            # 15 s at 8 KB/s: three times the send timeout and more than the
            # socket buffers hold; then the rest at full speed.
            while time.monotonic() - start < 15.0:
                target = (time.monotonic() - start) * 8192
                if len(received) < target:
                    chunk = reader.recv(min(4096, int(target - len(received)) + 1))
                    if not chunk:
                        break
                    received += chunk
                time.sleep(0.05)
            asking.join()
            self.assertGreater(len(received), 8192 * 12, "the peer took its share")
            received, end = self.read_rest(reader, received)
        finally:
            reader.close()
        self.assertEqual(slow, [], "answered beside the slow reader")
        self.assertEqual(end, "closed")
        status, headers, body = parse_response(received)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(int(headers["content-length"]), len(self.content))
        self.assertTrue(body == self.content, "%d of %d bytes, the same as a fast reader's: %s"
                        % (len(body), len(self.content), body == self.content[:len(body)]))

    def test_peer_that_stops_reading_is_cut_off(self):
        host = 3
        line = "HTTP connection from %s: answer not taken for 5 s" % self.net.client_address(0, host)
        # A small buffer of its own, as a phone on a weak link has: with one
        # the kernel grows while the peer reads, the kernels' buffers could
        # take the whole answer, and nothing would be left to cut.
        reader = self.peer(host, window=4096)
        received = b""
        try:
            while len(received) < 50000:
                received += reader.recv(65536)
            stopped = time.monotonic()
            testkit.wait_for(lambda: line in self.dev.output(), timeout=20.0, interval=0.02, what=line)
            ended = time.monotonic() - stopped
            received, end = self.read_rest(reader, received)
        finally:
            reader.close()
        self.assertGreaterEqual(ended, SEND_TIMEOUT - 0.2, "not before the send timeout")
        self.assertIn(end, ("closed", "reset"))
        status, headers, body = parse_response(received)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(int(headers["content-length"]), len(self.content), "the cut shows")
        self.assertLess(len(body), len(self.content))
        self.assertEqual(self.timed_requests(0, 1), [], "the server serves on")

    def test_overlong_head_gets_its_400(self):
        ends = []
        for size in (2100, 4096, 30000):
            for _ in range(3):
                def connect():
                    s = socket.socket()
                    s.settimeout(10.0)
                    s.connect((self.dev.address, self.dev.port))
                    return s
                s = self.net.client.call(connect)
                with s:
                    try:
                        s.sendall(b"GET /" + b"a" * size + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    received, end = self.read_rest(s, b"")
                ends.append((size, received, end))
        self.assertEqual([e for e in ends if e[1:] != (b"HTTP/1.0 400 Bad Request\r\n\r\n", "closed")], [])


if __name__ == "__main__":
    unittest.main()
