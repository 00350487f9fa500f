"""The binary messages a browser receives, byte for byte, for the producer
double's packets: header, kind per track, stream index, pts, payload; and
what the browser sends."""

import unittest

import tcfixture
from tcfixture import Server, run, session
import testkit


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
        # first frame without a mask ends the session.
        async def talk():
            c = await tcfixture.Client(self.server.url(query=[("end", "hold"), ("packets", 1)])).open()
            await c.receive(1)
            await c.ws.send("hello")
            await c.ws.send(b"\x00" * 300)
            await (await c.ws.ping())
            c.ws.transport.write(b"\x82\x03abc")
            return await c.receive_all()
        c = run(talk())
        self.assertEqual((c.code, c.reason), (1002, "Frame from the client is not masked"), self.server.output())
        self.assertEqual(c.messages, tcfixture.expected_messages("va", 1))
        self.server.wait_log("<warning> [Session 0] Frame from the client is not masked")
        self.server.wait_log("Session ended")


if __name__ == "__main__":
    testkit.main()
