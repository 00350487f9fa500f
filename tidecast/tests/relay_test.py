"""The binary messages a browser receives, byte for byte, for the producer
double's packets: header, kind per track, stream index, pts, payload; and
what the browser sends: its handshake and its frames."""

import os
import socket
import subprocess
import unittest

import tcfixture
from tcfixture import Server, run, session
import testkit


def unread_by_server(client):
    """Bytes the client sent that the server has not read yet: what the
    client's socket still holds and what waits in the server's; None unless
    both ends show."""
    port = client.getsockname()[1]
    out = subprocess.run(["ss", "-tnH", "( sport = :%d or dport = :%d )" % (port, port)],
                         capture_output=True, text=True, check=True).stdout
    sending = receiving = None
    for fields in (line.split() for line in out.splitlines() if line.strip()):
        recv_q, send_q, local = int(fields[1]), int(fields[2]), fields[3]
        if local.endswith(":%d" % port):
            sending = send_q
        else:
            receiving = recv_q
    return None if sending is None or receiving is None else sending + receiving


class Relay(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        if not tcfixture.namespaces_available():
            self.skipTest("needs a private mount namespace for /dev/log")
        self.server = Server(self, auth=False)

    def stream(self, tracks, packets, size=100, interval=0):
        c = run(session(self.server.url(query=[("tracks", tracks), ("packets", packets), ("size", size),
                                               ("interval", interval), ("end", "wait")])))
        self.assertEqual((c.code, c.reason), (1000, ""), self.server.output())
        return c.messages

    def test_track_kinds(self):
        cases = [
            # MJPEG video and preview audio: video kind 1, audio 65.
            ("va", None),
            ("av", None),
            # No matching video track: every packet kind 65.
            ("a", -1),
            ("ha", -1),
            # Several MJPEG tracks: the last one is the video track.
            ("vva", 1),
        ]
        for tracks, video in cases:
            with self.subTest(tracks=tracks):
                got = self.stream(tracks, 8)
                want = tcfixture.expected_messages(tracks, 8, video=video)
                self.assertEqual(len(got), len(want))
                for g, w in zip(got, want):
                    self.assertEqual(g[:12].hex(), w[:12].hex())
                    self.assertEqual(g, w)

    def test_sizes(self):
        got = self.stream("v", 1, size=1000)
        self.assertEqual(len(got[0]), 1012)
        self.assertEqual(got[0][:2], b"\x00\x0c")
        # An empty packet is a bare header.
        got = self.stream("v", 1, size=0)
        self.assertEqual(got, tcfixture.expected_messages("v", 1, size=0))
        # A large one arrives whole.
        got = self.stream("v", 1, size=3 << 20)
        self.assertEqual(got, tcfixture.expected_messages("v", 1, size=3 << 20))
        # Each frame length form (7, 16 and 64 bits) and its edges; those the
        # kernel takes only in part are followed by the rest in order.
        # Messages of 1 MiB come apart: two of them are more than a session
        # queues, and a second one read before the first is taken replaces it.
        for size in (113, 114, 65523, 65524, 1 << 20):
            got = self.stream("va", 4, size=size, interval=200 if size >= 1 << 20 else 0)
            self.assertEqual(got, tcfixture.expected_messages("va", 4, size=size), size)

    def test_timestamps_on_the_stream_origin(self):
        origin = 1234567890123456
        c = run(session(self.server.url(query=[("tracks", "va"), ("packets", 4), ("origin", origin),
                                               ("end", "wait")])))
        pts = [int.from_bytes(m[4:12], "big", signed=True) for m in c.messages]
        self.assertEqual(pts, [origin, origin, origin + 40000, origin + 20000])

    def test_messages_from_the_browser_are_ignored(self):
        async def talk():
            c = await tcfixture.Client(self.server.url(query=[("packets", 4), ("interval", 50),
                                                              ("end", "wait")])).open()
            await c.ws.send("hello")
            await c.ws.send(b"\x00" * 100)
            return await c.receive_all()
        c = run(talk())
        self.assertEqual(c.code, 1000)
        self.assertEqual(c.messages, tcfixture.expected_messages("va", 4))

    def test_large_messages_from_the_browser_close_with_1009(self):
        # Ignored messages are not buffered either: a frame or a message above
        # 4 KiB ends the session at once, even before its bytes have arrived.
        async def text_of_64_kib(ws):
            await ws.send("x" * 65536)

        async def fragments_over_4_kib(ws):
            await ws.send([b"\x00" * 1024] * 4 + [b"\x00"])

        async def frame_announcing_2_gib(ws):
            # Only the first 1000 bytes of the payload ever come.
            ws.transport.write(b"\x82\xff" + (2 ** 31).to_bytes(8, "big") + b"\x01\x02\x03\x04" + b"\x00" * 1000)

        for n, send in enumerate([text_of_64_kib, fragments_over_4_kib, frame_announcing_2_gib]):
            with self.subTest(send.__name__):
                async def talk():
                    c = await tcfixture.Client(self.server.url(query=[("end", "hold"), ("packets", 1)])).open()
                    await c.receive(1)
                    # Up to 4 KiB is still only ignored.
                    await c.ws.send(b"\x00" * 4096)
                    await send(c.ws)
                    return await c.receive_all()
                c = run(talk())
                self.assertEqual(c.code, 1009, self.server.output())
                self.assertEqual(c.messages, tcfixture.expected_messages("va", 1))
                # The session ends with it: the producer is stopped and the port returned.
                self.server.wait_log("Session ended", count=n + 1)

    def test_unmasked_frame_from_the_browser_closes_with_1002(self):
        # Masked frames before it are only ignored, a ping is answered; the
        # first frame without a mask ends the session, a close frame too
        # (which Qt would otherwise answer itself), at the start and mid-stream.
        frames = [("binary", b"\x82\x03abc"), ("ping", b"\x89\x02hi"), ("close", b"\x88\x02\x03\xe8")]
        n = 0
        for midstream in (False, True):
            for kind, unmasked in frames:
                with self.subTest(kind=kind, midstream=midstream):
                    async def talk():
                        c = await tcfixture.Client(self.server.url(query=[("end", "hold"), ("packets", 1)])).open()
                        if midstream:
                            await c.receive(1)
                            await c.ws.send("hello")
                            await c.ws.send(b"\x00" * 300)
                            await (await c.ws.ping())
                        c.ws.transport.write(unmasked)
                        return await c.receive_all()
                    c = run(talk())
                    self.assertEqual((c.code, c.reason), (1002, "Frame from the client is not masked"),
                                     self.server.output())
                    if midstream:
                        self.assertEqual(c.messages, tcfixture.expected_messages("va", 1))
                    n += 1
                    self.server.wait_log("<warning> [Session %d] Frame from the client is not masked" % (n - 1))
                    self.server.wait_log("Session ended", count=n)

    def test_handshake_beyond_the_limits_gets_an_http_refusal(self):
        # Lines of up to 8192 bytes and up to 100 header lines are read; beyond
        # them the browser gets an HTTP answer before the connection closes.
        # Freed memory is not held back for the sanitizer's checks: the size
        # of the server tells what it keeps.
        server = Server(self, auth=False, env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
                                               ":quarantine_size_mb=1"})

        def head(target="/preview/t1?mode=exit", extra=()):
            lines = ["GET %s HTTP/1.1" % target, "Host: 127.0.0.1", "Upgrade: websocket", "Connection: Upgrade",
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"] + list(extra)
            return ("\r\n".join(lines) + "\r\n\r\n").encode()

        def request_line(size):
            target = "/preview/t1?mode=exit&pad="
            return head(target + "a" * (size - len("GET  HTTP/1.1") - len(target)))

        def header_line(size):
            return head(extra=["X-Pad: " + "b" * (size - len("X-Pad: "))])

        def header_lines(count):
            return head(extra=["X-%d: v" % i for i in range(count - 5)])

        too_long, too_large = "414 URI Too Long", "431 Request Header Fields Too Large"
        cases = [
            ("request line of 8192", request_line(8192), None),
            ("request line of 8193", request_line(8193), too_long),
            ("request line of 64 MB", request_line(64 << 20), too_long),
            ("header line of 8192", header_line(8192), None),
            ("header line of 8193", header_line(8193), too_large),
            ("100 header lines", header_lines(100), None),
            ("101 header lines", header_lines(101), too_large),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", server.port), timeout=10 * tcfixture.SLOW) as s:
                    before = tcfixture.rss_kib(server.proc.pid)
                    # Sent whole though refused early: what follows is read and
                    # dropped, neither reset nor kept.
                    s.sendall(request)
                    # Read once the server has taken every byte, not while
                    # the sockets still hold them.
                    testkit.wait_for(lambda: unread_by_server(s) == 0, 10 * tcfixture.SLOW,
                                     what="the server reading the whole request")
                    grown = tcfixture.rss_kib(server.proc.pid) - before
                    got = b""
                    while status is not None or b"\r\n\r\n" not in got:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                if status is None:
                    self.assertTrue(got.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), got[:100])
                else:
                    self.assertEqual(got, b"HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                     % status.encode())
                    server.wait_log("Reject connection from: ::ffff:127.0.0.1. " + status)
                self.assertLess(grown, 16 << 10, "the server grew by %d KiB" % grown)

        # A browser's token of 100 KB.
        async def connect():
            await tcfixture.websockets.connect(server.url(token="t" * 100000), open_timeout=10 * tcfixture.SLOW)
        with self.assertRaises(tcfixture.websockets.InvalidStatusCode) as refusal:
            run(connect())
        self.assertEqual(refusal.exception.status_code, 414)
        self.assertNotIn("t" * 100, server.output())


if __name__ == "__main__":
    testkit.main()
