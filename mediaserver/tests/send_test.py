"""Answers that go out as their peers read them, on a test network whose
veth keeps the kernel from absorbing a large answer as loopback would:
beside a peer that asked for /getcontent (about 1 MB) and reads it
slowly or not at all, other hosts' Browse, description and M-SEARCH are
answered at once; readers at their own pace, through the kernel's buffers
or a small one, keep their answer however long it takes (a slow one gets
every byte); a peer that stops reading is cut off after the send timeout;
a 400 for an overlong head reaches its client whole instead of a reset."""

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

# About 1 MB: through the kernel's own buffers a reader taking 16 KB a
# second had its acknowledgements stall some 130 kB in, and was cut by a
# 5-second timeout; a smaller answer went out whole before that.
RECORDINGS = 2200
SEND_TIMEOUT = 60.0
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
            cls.net = netns.Network(hosts=7)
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
        self.assertGreater(len(self.content), 900000, "more than the socket buffers of a link take")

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

    def test_readers_at_their_own_pace(self):
        # Each on a thread of its own, all at once. Through a small buffer the
        # reader's kernel reopens its window only once enough of it is free,
        # and the server's probes of the closed window back off meanwhile:
        # counting 5 s without an acknowledgement as a stalled peer cut the
        # slow ones after 5 to 24 s.
        rows = [
            # (name, receive buffer or None, bytes a read, seconds between reads, seconds in all or None: to the end)
            ("64 KB every 4 s", None, 65536, 4.0, None),
            ("16 KB a second", None, 16384, 1.0, None),
            ("16 B a second through 2 KB", 2048, 16, 1.0, SEND_TIMEOUT + 15),
            ("61 B a second through 2 KB", 2048, 61, 1.0, SEND_TIMEOUT + 15),
            ("225 B a second through 2 KB", 2048, 225, 1.0, SEND_TIMEOUT + 15),
        ]
        results = {}

        def read(host, name, window, size, interval, seconds):
            s = self.peer(host, window)
            received, end = b"", "open"
            try:
                start = time.monotonic()
                s.settimeout(interval + 5.0)
                while seconds is None or time.monotonic() - start < seconds:
                    try:
                        chunk = s.recv(size)
                    except ConnectionResetError:
                        end = "reset"
                        break
                    if not chunk:
                        end = "closed"
                        break
                    received += chunk
                    time.sleep(interval)
            finally:
                s.close()
            results[name] = (received, end, time.monotonic() - start)

        line = "HTTP connection from %s: answer not taken for" % self.net.client_address(0, len(rows))
        threads = [threading.Thread(target=read, args=(host,) + row) for host, row in enumerate(rows)]
        for t in threads:
            t.start()
        # Beside them, a peer that takes 50 kB and then nothing: cut off no
        # sooner than the send timeout after its last read, short of the
        # announced length.
        quiet = self.peer(len(rows), window=4096)
        received = b""
        try:
            while len(received) < 50000:
                received += quiet.recv(65536)
            stopped = time.monotonic()
            testkit.wait_for(lambda: line in self.dev.output(), timeout=SEND_TIMEOUT + 30, interval=0.05, what=line)
            ended = time.monotonic() - stopped
            received, quiet_end = self.read_rest(quiet, received)
        finally:
            quiet.close()
        for t in threads:
            t.join()
        for name, window, size, interval, seconds in rows:
            with self.subTest(name):
                got, end, took = results[name]
                if seconds is None:
                    self.assertEqual(end, "closed", "after %.1f s and %d bytes" % (took, len(got)))
                    status, headers, body = parse_response(got)
                    self.assertEqual(status, "HTTP/1.1 200 OK")
                    self.assertTrue(body == self.content, "%d of %d bytes" % (len(body), len(self.content)))
                else:
                    self.assertEqual(end, "open", "after %.1f s and %d bytes" % (took, len(got)))
                    self.assertGreater(len(got), size * seconds * 0.8, "it took its share")
                    self.assertTrue(self.content.startswith(parse_response(got)[2]))
        self.assertGreaterEqual(ended, SEND_TIMEOUT - 0.2, "not before the send timeout")
        self.assertIn(quiet_end, ("closed", "reset"))
        status, headers, body = parse_response(received)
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
