"""A browser that reads slowly or not at all: what waits for it is bounded
(the oldest packets go and are counted), a pause of a second or two costs
only packets, and one that stays behind for seconds is closed with 4006."""

import tcfixture  # first: it runs the test under the interpreter that has jwt

import base64
import os
import re
import socket
import struct
import time

from tcfixture import SLOW, Server
import testkit

TOO_SLOW = (4006, "Client does not keep up with the stream")


class RawClient:
    """A WebSocket client on a plain socket with a small receive buffer, so
    that not reading holds the server back at once."""

    def __init__(self, port, path, rcvbuf=8192):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.s.recv(4096)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.s.recv(max(65536, n - len(self.buffer)))
            if not chunk:
                raise EOFError("connection closed after %d of %d bytes" % (len(self.buffer), n))
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def frame(self):
        """(opcode, payload) of the next frame from the server."""
        first, second = self._take(2)
        size = second & 0x7f
        if size == 126:
            size = struct.unpack(">H", self._take(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", self._take(8))[0]
        return first & 0x0f, self._take(size)

    def messages_until_close(self, timeout, size):
        """Packet numbers of the binary messages, each checked byte for byte
        as the flood with the pattern sends it, then the close code and reason."""
        self.s.settimeout(timeout * SLOW)
        numbers = []
        while True:
            opcode, payload = self.frame()
            if opcode == 8:
                return numbers, struct.unpack(">H", payload[:2])[0], payload[2:].decode()
            if opcode != 2:
                raise AssertionError("frame %d has the opcode %d" % (len(numbers), opcode))
            numbers.append(flood_number(payload, size))

    def close(self):
        self.s.close()


def flood_message(number, size, tracks="va"):
    """The message of flood packet `number` with the pattern on: 8 zero
    bytes, the number, then byte i is (number * 7 + i) mod 251."""
    ramp = RAMP.get(size)
    if ramp is None:
        ramp = RAMP[size] = bytes(i % 251 for i in range(size + 251))
    start = number * 7 % 251
    return (tcfixture.message_header(tracks, number) + bytes(8) + struct.pack("<q", number)
            + ramp[start + 16:start + size])


RAMP = {}


def flood_number(payload, size):
    """The packet number of one flood message, which must be that packet's
    message byte for byte."""
    number = struct.unpack("<q", payload[12 + 8:12 + 16])[0] if len(payload) >= 28 else -1
    want = flood_message(number, size)
    if payload != want:
        at = next((i for i, (a, b) in enumerate(zip(payload, want)) if a != b), min(len(payload), len(want)))
        raise AssertionError("message of packet %d (%d bytes, %d wanted) differs from byte %d on"
                             % (number, len(payload), len(want), at))
    return number


def flooded(server):
    # The producer reports once its next write fails, which may come after the
    # session's end is logged.
    server.wait_log("producer double: flooded ")
    return int(re.findall(r"producer double: flooded (\d+) packets", server.output())[-1])


class Backlog(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        if not tcfixture.namespaces_available():
            self.skipTest("needs a private mount namespace for /dev/log")
        env = {}
        if testkit.SANITIZED:
            # Freed packets would otherwise stay in the sanitizer's quarantine (256 MiB).
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"
        self.server = Server(self, auth=False, maxconn=2, env=env)

    def test_reader_that_never_reads(self):
        size = 256 * 1024
        client = RawClient(self.server.port, "/preview/t1?mode=flood&report=1&pattern=1&duration=120&size=%d" % size)
        self.addCleanup(client.close)
        self.server.wait_log("Media Producer has connected")
        pid = self.server.proc.pid
        base = tcfixture.rss_kib(pid)
        bound = 128 * 1024
        # Unbounded, the flood would pass the bound within a second or two;
        # sampled until the session is given up on.
        peak = base
        deadline = time.monotonic() + 60 * SLOW
        while "Client has not kept up" not in self.server.output():
            peak = max(peak, tcfixture.rss_kib(pid))
            self.assertLess(peak - base, bound, "memory grew by %d KiB" % (peak - base))
            self.assertLess(time.monotonic(), deadline, self.server.output())
            time.sleep(0.05)
        # What was buffered before the close still arrives in order, then the
        # close frame (the server waits 5 s for it to be read).
        numbers, code, reason = client.messages_until_close(timeout=10, size=size)
        self.assertEqual((code, reason), TOO_SLOW)
        self.assertEqual(numbers, sorted(set(numbers)))

        self.server.wait_log("Session ended")
        self.assertLess(tcfixture.rss_kib(pid) - base, bound)
        sent = flooded(self.server)
        dropped = int(re.search(r"Packets dropped for a slow client: (\d+)", self.server.output()).group(1))
        self.assertGreater(dropped, 0)
        self.assertLessEqual(len(numbers), sent - dropped)
        self.assertGreater(sent * size, 2 * bound * 1024, "the flood was too small to show anything")

    def test_pause_costs_packets_not_the_session(self):
        rate, size = 100, 64 * 1024
        client = RawClient(self.server.port, "/preview/t1?mode=flood&report=1&pattern=1&duration=5&rate=%d&size=%d"
                           "&end=wait" % (rate, size))
        self.addCleanup(client.close)
        # Two seconds of stream (12.8 MB) is more than the kernel's and the
        # server's buffers hold together, well short of the 5 s allowed. The
        # small receive buffer makes the server's writes partial: every
        # message is checked byte for byte.
        opcode, payload = client.frame()
        self.assertEqual(opcode, 2)
        first = flood_number(payload, size)
        time.sleep(2)
        numbers, code, reason = client.messages_until_close(timeout=30, size=size)
        numbers.insert(0, first)
        self.assertEqual((code, reason), (1000, ""), self.server.output())
        self.server.wait_log("Session ended")
        sent = flooded(self.server)
        dropped = int(re.search(r"Packets dropped for a slow client: (\d+)", self.server.output()).group(1))
        self.assertGreater(dropped, 0)
        self.assertNotIn("Client has not kept up", self.server.output())
        # In order, the oldest gone, the newest kept: every packet is either
        # received or counted as dropped.
        self.assertEqual(numbers, sorted(set(numbers)))
        self.assertEqual(numbers[-1], sent - 1)
        self.assertEqual(len(numbers) + dropped, sent)


if __name__ == "__main__":
    testkit.main()
