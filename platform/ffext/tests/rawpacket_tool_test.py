"""rawpacket_tool against real FFmpeg inputs: muxing to a file, serving over
TCP to a reader that detects the format, and dumping."""

import os
import re
import struct
import subprocess

import testkit

TOOL = testkit.binary("platform/ffext/rawpacket_tool")


def write_rawpacket(path, origin, pts):
    """A rawpacket file as a hostile sender writes it: one 16x16 rawvideo
    stream (time base 1/1000) starting at `origin`, packets at `pts`."""
    def text(t):
        return struct.pack("<H", len(t)) + t
    record = (struct.pack("<i", 0) + text(b"rawvideo") + struct.pack("<IiiqiiII", 0, 1, 1000, 0, 16, 16, 0, 1)
              + text(b"yuv420p") + struct.pack("<iiqii", 0, 0, 0, 0, 0) + struct.pack("<iiii", 0, 0, 0, 0)
              + struct.pack("<iiiiI", 0, 0, 0, 0, 0))
    data = b"MVRAWPKT" + struct.pack("<IIq", 1, 1, origin) + struct.pack("<I", len(record)) + record
    for t in pts:
        data += b"RPKT" + struct.pack("<IIIqqq", 0, 1, 384, t, t, 40) + bytes(384)
    with open(path, "wb") as f:
        f.write(data)


def parse_dump(text):
    streams = [l for l in text.splitlines() if l.startswith("stream ")]
    packets = [dict(kv.split("=") for kv in l.split()[1:])
               for l in text.splitlines() if l.startswith("packet ")]
    return streams, packets


class RawpacketToolTest(testkit.TempDirTest):
    def make_source(self, name="src.mkv", seconds=2):
        path = self.path(name)
        r = testkit.run(["ffmpeg", "-nostdin", "-loglevel", "error",
                         "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                         "-t", str(seconds), "-c:v", "mjpeg", "-g", "1", "-c:a", "pcm_s16le",
                         "-ac", "2", path])
        self.assertEqual(0, r.returncode, r.stderr)
        return path

    def test_mux_to_file_then_dump(self):
        src = self.make_source()
        out = self.path("out.bin")
        r = testkit.run([TOOL, "mux", "-preview_audio", src, out])
        self.assertEqual(0, r.returncode, r.stderr)

        d = testkit.run([TOOL, "dump", out])
        self.assertEqual(0, d.returncode, d.stderr)
        self.assertIn("format rawpacket\n", d.stdout)
        start = int(re.search(r"start_time_realtime (\d+)", d.stdout).group(1))
        self.assertGreater(start, 1600000000 * 10**6)
        streams, packets = parse_dump(d.stdout)
        self.assertEqual(2, len(streams))
        self.assertIn("type=0 codec_id=0x%x codec=mjpeg" % 7, streams[0])  # FFmpeg 5.1 numbering
        self.assertIn("video=160x120", streams[0])
        self.assertIn("type=1 codec_id=0x21002 codec=rawpacket_audio", streams[1])
        self.assertIn("audio=48000Hz channels=2", streams[1])
        video = [p for p in packets if p["stream"] == "0"]
        self.assertEqual(50, len(video))
        self.assertTrue(all(p["key"] == "1" for p in video))
        self.assertEqual("0", video[0]["pts"])  # timestamps start at the stream start

        # every packet of the source arrives
        src_dump = testkit.run([TOOL, "dump", src])
        self.assertEqual(0, src_dump.returncode, src_dump.stderr)
        self.assertIn("format matroska,webm", src_dump.stdout)
        self.assertEqual(len(packets), len(parse_dump(src_dump.stdout)[1]))

    def test_serves_a_tcp_client_and_reader_listens(self):
        src = self.make_source()
        # tool serves, dump connects as a client
        port, server = testkit.start_listening(
            lambda port: self.start([TOOL, "mux", "-re", "-t", "1", src, "tcp://127.0.0.1:%d?listen=1" % port]))
        d = testkit.run([TOOL, "dump", "tcp://127.0.0.1:%d" % port], timeout=30)
        self.assertEqual(0, d.returncode, d.stderr + server.output())
        self.assertIn("format rawpacket\n", d.stdout)
        _, packets = parse_dump(d.stdout)
        self.assertGreater(len(packets), 20)
        self.assertEqual(0, server.wait(20))

        # the other way round: the reader listens (as the preview relay does), the tool connects
        port, reader = testkit.start_listening(
            lambda port: self.start([TOOL, "dump", "tcp://127.0.0.1:%d?listen=1" % port]))
        r = testkit.run([TOOL, "mux", "-n", "30", src, "tcp://127.0.0.1:%d" % port], timeout=30)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(0, reader.wait(20), reader.output())
        self.assertIn("format rawpacket", reader.output())
        self.assertIn("packets 30", reader.output())

    def test_stop_signal_ends_a_waiting_server(self):
        src = self.make_source(seconds=1)
        _, server = testkit.start_listening(
            lambda port: self.start([TOOL, "mux", src, "tcp://127.0.0.1:%d?listen=1" % port]))
        self.assertNotEqual(0, server.stop(timeout=10))

    def test_hostile_times_do_not_overflow(self):
        # +-big milliseconds are +-9.2e18 microseconds: their difference does not fit 64 bits.
        big = 9223372036854775
        origin = -2**63 + 1
        steady = list(range(0, 400, 40))
        src, out = self.path("hostile.rawpacket"), self.path("out.rawpacket")
        cases = [
            # the jump lies far beyond the 5 s limit: only the first packet goes
            (["-t", "5"], [-big, big] + steady, [-big]),
            # a jump back is no reason to wait (FFmpeg's muxer then refuses the
            # packets whose dts went back)
            (["-re"], [big, -big] + steady, [big]),
        ]
        for args, pts, kept in cases:
            with self.subTest(args=args):
                write_rawpacket(src, origin, pts)
                r = testkit.run([TOOL, "mux"] + args + [src, out], timeout=30)
                self.assertEqual(0, r.returncode, r.stderr)
                d = testkit.run([TOOL, "dump", out])
                self.assertEqual(0, d.returncode, d.stderr)
                self.assertIn("start_time_realtime %d\n" % origin, d.stdout)
                self.assertEqual([str(t) for t in kept], [p["pts"] for p in parse_dump(d.stdout)[1]])
        for args in (["-n", "1e30"], ["-t", "1e300"], ["-t", "nan"], ["-n", "inf"]):
            with self.subTest(args=args):
                self.assertEqual(2, testkit.run([TOOL, "mux"] + args + [src, out]).returncode)

    def test_bad_input_and_usage(self):
        r = testkit.run([TOOL, "dump", self.path("missing.rawpacket")])
        self.assertEqual(1, r.returncode)
        self.assertIn("cannot open", r.stderr)
        junk = self.path("junk.bin")
        with open(junk, "wb") as f:
            f.write(b"MVRAWPKT" + b"\xff" * 64)
        r = testkit.run([TOOL, "dump", junk])
        self.assertEqual(1, r.returncode)
        r = testkit.run([TOOL, "mux", "-f", "nosuchformat", junk, self.path("x")])
        self.assertEqual(1, r.returncode)
        self.assertIn("unknown input format", r.stderr)
        self.assertEqual(2, testkit.run([TOOL]).returncode)
        self.assertEqual(2, testkit.run([TOOL, "mux", "only-input"]).returncode)


if __name__ == "__main__":
    testkit.main()
