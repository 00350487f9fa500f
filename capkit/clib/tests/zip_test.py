"""The zip stream against Python's zlib and gzip: our output decompressed by
Python, headers and files Python and gzip made read by us, and flushed
messages over a loopback socket in both directions."""

import random
import socket
import struct
import subprocess
import zlib

import testkit

PROBE = testkit.binary("capkit/clib/clib_probe")
HEADER = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3])
FEXTRA, FNAME, FCOMMENT, FHCRC = 4, 8, 16, 2


def sample(size, seed=7):
    rng = random.Random(seed)
    words = [b"frame", b"grabber", b"1920x1080", b"signal", b"\n", bytes(rng.randrange(256) for _ in range(8))]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def probe(args, data, timeout=60):
    return subprocess.run([PROBE] + [str(a) for a in args], input=data, capture_output=True, timeout=timeout)


def gzip_header(flags, extra=b"", name=b"", comment=b""):
    h = bytearray([0x1F, 0x8B, 8, flags, 0x12, 0x34, 0x56, 0x78, 2, 255])
    if flags & FEXTRA:
        h += struct.pack("<H", len(extra)) + extra
    if flags & FNAME:
        h += name + b"\0"
    if flags & FCOMMENT:
        h += comment + b"\0"
    if flags & FHCRC:
        h += struct.pack("<H", zlib.crc32(bytes(h)) & 0xFFFF)
    return bytes(h)


class ZipFramingTest(testkit.TempDirTest):
    def test_our_output_is_python_zlib_after_the_fixed_header(self):
        data = sample(300000)
        for level in (-1, 1, 9):
            r = probe(["zipwrite", 8, level], data)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout[:10], HEADER)
            self.assertEqual(zlib.decompress(r.stdout[10:]), data, "level %d" % level)
        r = probe(["zipwrite", 4], data)  # raw deflate, no header
        self.assertEqual(zlib.decompress(r.stdout, -15), data)
        r = probe(["zipwrite", 0], b"")
        self.assertEqual(r.stdout, b"")  # nothing written: no stream at all

    def test_we_read_headers_with_every_optional_field(self):
        data = sample(50000, seed=3)
        cases = {
            "plain": gzip_header(0),
            "extra": gzip_header(FEXTRA, extra=b"XY\x04\x00abcd"),
            "name": gzip_header(FNAME, name=b"frames.bin"),
            "comment": gzip_header(FCOMMENT, comment=b"from the grabber"),
            "header crc": gzip_header(FHCRC),
            "all": gzip_header(FEXTRA | FNAME | FCOMMENT | FHCRC, extra=b"\x00" * 300, name=b"n", comment=b""),
        }
        for what, header in cases.items():
            r = probe(["zipread", 8], header + zlib.compress(data))
            self.assertEqual(r.returncode, 0, what + ": " + r.stderr.decode())
            self.assertEqual(r.stdout, data, what)

    def test_we_read_a_real_gzip_file(self):
        data = sample(200000, seed=5)
        path = self.path("frames.bin")
        with open(path, "wb") as f:
            f.write(data)
        packed = subprocess.run(["gzip", "-c", path], capture_output=True, timeout=60).stdout
        self.assertTrue(packed[3] & FNAME)  # gzip names the file it read
        r = probe(["zipread", 8 | 4], packed)  # gzip header, raw deflate; the trailer is left
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, data)

    def test_cut_input_and_bad_magic_fail(self):
        data = sample(100000, seed=9)
        packed = HEADER + zlib.compress(data)
        for what, source in {
            "bad magic": b"\x1f\x8c" + packed[2:],
            "cut header": packed[:7],
            "cut data": packed[: len(packed) // 2],
            "cut trailer": packed[:-2],
            "corrupt data": packed[:200] + bytes(b ^ 0x55 for b in packed[200:260]) + packed[260:],
        }.items():
            r = probe(["zipread", 8], source)
            self.assertEqual(r.returncode, 1, what)
            if what.startswith("cut"):
                self.assertTrue(data.startswith(r.stdout), what)  # what came before the cut is out
        gz = subprocess.run(["gzip", "-c"], input=data, capture_output=True, timeout=60).stdout
        r = probe(["zipread", 8 | 4], gz[: len(gz) // 3])
        self.assertEqual(r.returncode, 1)


    def test_a_cut_at_any_point_reads_as_truncated(self):
        # 8192 bytes are two whole reads of the probe: a cut in the trailer
        # is met by a read that produces nothing.
        data = sample(8192, seed=11)

        def raw(payload):
            c = zlib.compressobj(wbits=-15)
            return c.compress(payload) + c.flush()

        framings = [
            ("zlib", 0, data, zlib.compress(data)),
            ("raw", 4, data, raw(data)),
            ("gzip header", 8, data, HEADER + zlib.compress(data)),
            ("empty zlib", 0, b"", zlib.compress(b"")),
            ("empty raw", 4, b"", raw(b"")),
            ("empty after gzip header", 8, b"", HEADER + zlib.compress(b"")),
        ]
        for what, options, payload, packed in framings:
            r = probe(["zipread", options], packed)
            self.assertEqual((r.returncode, r.stdout), (0, payload), what + " whole")
            n = len(packed)
            cuts = sorted(set(range(min(n, 14))) | {n // 2} | set(range(max(0, n - 6), n)))
            for cut in cuts:
                r = probe(["zipread", options], packed[:cut])
                where = "%s cut at %d of %d" % (what, cut, n)
                self.assertEqual(r.returncode, 1, where)
                self.assertTrue(payload.startswith(r.stdout), where)


class ZipOverSocketTest(testkit.TempDirTest):
    """Each flushed message must arrive whole without more input behind it:
    the peer waits for the answer before it sends anything else."""

    def test_flushed_messages_arrive_without_waiting_for_more(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        port = listener.getsockname()[1]
        p = self.start([PROBE, "zipchat", "127.0.0.1", port])
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        conn.settimeout(10)  # a held message fails here instead of hanging

        compressor = zlib.compressobj()
        decompressor = zlib.decompressobj()
        conn.sendall(HEADER)
        received = bytearray()
        header_seen = False

        def next_reply():
            nonlocal header_seen
            out = bytearray()
            while True:
                if len(out) >= 4 and len(out) >= 4 + struct.unpack(">I", out[:4])[0]:
                    return bytes(out)
                chunk = conn.recv(65536)
                self.assertTrue(chunk, "connection closed early:\n" + p.output())
                received.extend(chunk)
                if not header_seen:
                    if len(received) < 10:
                        continue
                    self.assertEqual(bytes(received[:10]), HEADER)
                    del received[:10]
                    header_seen = True
                out += decompressor.decompress(bytes(received))
                received.clear()

        for size in (1, 3, 100, 5000, 70000, 0, 12):
            payload = sample(size, seed=size)
            message = struct.pack(">I", size) + payload
            conn.sendall(compressor.compress(message) + compressor.flush(zlib.Z_SYNC_FLUSH))
            reply = next_reply()
            self.assertEqual(reply, struct.pack(">I", size) + payload[::-1], "size %d" % size)
        conn.sendall(compressor.flush(zlib.Z_FINISH))
        conn.shutdown(socket.SHUT_WR)
        self.assertEqual(p.wait(10), 0, p.output())
        self.assertIn("message 6 of 12 bytes", p.output())


if __name__ == "__main__":
    testkit.main()
