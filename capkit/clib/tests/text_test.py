"""Text against outside peers: UTF-8 against iconv, the shortest float text
against Python's formatting, time text against time.ctime under fixed zones."""

import os
import random
import struct
import subprocess
import time
import unittest

import testkit

PROBE = testkit.binary("capkit/clib/clib_probe")


def probe(*args, input=b"", env=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    r = subprocess.run([PROBE] + [str(a) for a in args], input=input, capture_output=True, timeout=120,
                       env=full_env)
    if r.returncode != 0:
        raise AssertionError("clib_probe %s failed: %s" % (args[0], r.stderr.decode()))
    return r.stdout


class Utf8Test(unittest.TestCase):
    def test_sweep_of_code_points_matches_iconv(self):
        points = [c for c in range(1, 0x110000) if not 0xD800 <= c <= 0xDFFF]
        utf32 = struct.pack("<%dI" % len(points), *points)
        expected = subprocess.run(["iconv", "-f", "UTF-32LE", "-t", "UTF-8"], input=utf32,
                                  capture_output=True, check=True).stdout
        got = probe("utf8", input=utf32)
        self.assertEqual(len(got), len(expected))
        if got != expected:
            at = next(i for i in range(len(got)) if got[i] != expected[i])
            self.fail("first difference at byte %d" % at)


def shortest_double(x):
    """The recipe: "%.Nf" for N = 2, 4, 8, ... until it reads back, then
    trailing zeros off (one digit stays after the point)."""
    n = 2
    while True:
        text = "%.*f" % (n, x)
        if float(text) == x or n > 339:
            break
        n *= 2
    if "." in text:
        head, tail = text.split(".")
        tail = tail.rstrip("0") or "0"
        text = head + "." + tail
    return text


def as_float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def shortest_float(x):
    text = None
    for n in range(2, 174, 4):
        text = "%.*f" % (n, x)
        if as_float32(float(text)) == x:
            break
    head, tail = text.split(".")
    return head + "." + (tail.rstrip("0") or "0")


class FloatTextTest(unittest.TestCase):
    def test_random_doubles_match_python(self):
        rng = random.Random(339)
        values = [0.0, -0.0, 1.0, 0.1, 1e300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                  float("inf"), float("-inf"), float("nan")]
        values += [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(1500)]
        values += [rng.uniform(-1e6, 1e6) for _ in range(500)]
        values = [v for v in values if v == v or v is values[10]]  # one NaN is enough
        lines = "".join("d %016x\n" % struct.unpack("<Q", struct.pack("<d", v))[0] for v in values)
        got = probe("floattext", input=lines.encode()).decode().split("\n")
        for v, text in zip(values, got):
            expected = shortest_double(v)
            if text != expected:
                self.fail("%r gives %r, Python gives %r" % (v, text, expected))

    def test_random_floats_match_python(self):
        rng = random.Random(174)
        bits = [rng.getrandbits(32) for _ in range(1500)]
        bits = [b for b in bits if (b >> 23) & 0xFF != 0xFF]  # "nan" and "inf" do not read back as floats
        lines = "".join("f %08x\n" % b for b in bits)
        got = probe("floattext", input=lines.encode()).decode().split("\n")
        for b, text in zip(bits, got):
            x = struct.unpack("<f", struct.pack("<I", b))[0]
            expected = shortest_float(x)
            if text != expected:
                self.fail("%r gives %r, Python gives %r" % (x, text, expected))
        self.assertEqual(probe("floattext", input=b"f 7fc00000\n").decode(), "null\n")


class TimeTextTest(unittest.TestCase):
    ZONES = ["UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30"]

    def test_time_text_matches_ctime(self):
        rng = random.Random(1970)
        stamps = [0, 999, 1000, -1500, 951782400000, 1711846800000, 1711850400000]
        stamps += [rng.randrange(-10 ** 12, 4 * 10 ** 12) for _ in range(300)]
        saved = os.environ.get("TZ")
        try:
            for zone in self.ZONES:
                os.environ["TZ"] = zone
                time.tzset()
                lines = "".join("%d\n" % ms for ms in stamps).encode()
                got = probe("timetext", input=lines, env={"TZ": zone}).decode().split("\n")
                for ms, line in zip(stamps, got):
                    seconds = abs(ms) // 1000 * (1 if ms >= 0 else -1)  # C division truncates
                    text = time.ctime(seconds)
                    name = time.strftime("%Z", time.localtime(seconds))
                    with self.subTest(zone=zone, ms=ms):
                        self.assertEqual(line, "%s|%s %s" % (text, text, name))
        finally:
            if saved is None:
                os.environ.pop("TZ", None)
            else:
                os.environ["TZ"] = saved
            time.tzset()


if __name__ == "__main__":
    testkit.main()
