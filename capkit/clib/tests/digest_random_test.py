"""MD5 against md5sum over random files fed in awkward pieces, and the
random generator against a Python model of its recipes."""

import math
import os
import random
import subprocess
import unittest

import testkit

PROBE = testkit.binary("capkit/clib/clib_probe")


def probe(*args, input=None):
    r = subprocess.run([PROBE] + [str(a) for a in args], input=input, capture_output=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("clib_probe %s failed: %s" % (args[0], r.stderr.decode()))
    return r.stdout.decode()


class Md5Test(testkit.TempDirTest):
    def test_random_files_in_pieces_match_md5sum(self):
        rng = random.Random(1321)
        sizes = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65536 + 7] + \
                [rng.randrange(1, 20000) for _ in range(6)]
        patterns = ["55", "56", "63", "64", "65", "1", "55,56,63,64,65", "1000000"]
        for size in sizes:
            path = self.path("data%d" % size)
            with open(path, "wb") as f:
                f.write(rng.randbytes(size))
            expected = subprocess.run(["md5sum", path], capture_output=True, text=True,
                                      check=True).stdout.split()[0]
            digests = probe("md5", path, *patterns).split()
            self.assertEqual(len(digests), len(patterns))
            for pattern, digest in zip(patterns, digests):
                with self.subTest(size=size, pieces=pattern):
                    self.assertEqual(digest, expected)


MULT = 0x5DEECE66D
MASK = (1 << 48) - 1


def signed(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


class Model:
    """The generator's recipes, written out again in Python."""

    def __init__(self, seed):
        self.value = (seed ^ MULT) & MASK
        self.saved = None

    def next(self, bits):
        self.value = (self.value * MULT + 0xB) & MASK
        return signed(self.value >> (48 - bits), 32)

    def next64(self):
        return signed((self.next(32) << 32) + self.next(32), 64)

    def next_int(self, n):
        if n & -n == n:
            return (n * self.next(31)) >> 31
        while True:
            bits = self.next(31)
            value = bits % n
            if signed(bits - value + (n - 1), 32) >= 0:
                return value

    def next_long(self, n):
        if n < 1 << 31:
            return self.next_int(n)
        while True:
            bits = (self.next(31) << 32) + (self.next(32) & 0xFFFFFFFF)
            value = bits % n
            if signed(bits + n - value - 1, 64) >= 0:
                return value

    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53

    def next_gaussian(self):
        if self.saved is not None:
            value, self.saved = self.saved, None
            return value
        while True:
            u = 2 * self.next_double() - 1
            w = 2 * self.next_double() - 1
            s = u * u + w * w
            if 0 < s < 1:
                break
        m = math.sqrt(-2 * math.log(s) / s)
        self.saved = w * m
        return u * m


DRAWS = {
    "next32": lambda m: m.next(32),
    "next64": lambda m: m.next64(),
    "int10": lambda m: m.next_int(10),
    "int16": lambda m: m.next_int(16),
    "int1073741825": lambda m: m.next_int(1073741825),
    "long1000": lambda m: m.next_long(1000),
    "long1099511627783": lambda m: m.next_long(1099511627783),
    "long4611686018427400000": lambda m: m.next_long(4611686018427400000),
    "bool": lambda m: int(m.next(1) != 0),
    "float": lambda m: m.next(24) * 2.0 ** -24,
    "double": lambda m: m.next_double(),
    "gaussian": lambda m: m.next_gaussian(),
}


class RandomTest(unittest.TestCase):
    COUNT = 10000

    def check_seed(self, seed):
        lines = probe("random", seed, self.COUNT).split("\n")
        for block in range(len(DRAWS)):
            kind = lines[block * (self.COUNT + 1)]
            values = lines[block * (self.COUNT + 1) + 1:(block + 1) * (self.COUNT + 1)]
            model = Model(seed)
            draw = DRAWS[kind]
            with self.subTest(seed=seed, kind=kind):
                for i, text in enumerate(values):
                    got = float.fromhex(text) if kind in ("float", "double", "gaussian") else int(text)
                    want = draw(model)
                    if got != want:
                        self.fail("draw %d: %r, the model gives %r" % (i, got, want))

    def test_draws_follow_the_recipes(self):
        for seed in (42, -0x123456789ABC):
            self.check_seed(seed)

    def test_example_sequence(self):
        lines = probe("random", 42, 8).split("\n")
        start = lines.index("int10") + 1
        self.assertEqual([int(v) for v in lines[start:start + 8]], [0, 3, 8, 4, 0, 5, 5, 8])


if __name__ == "__main__":
    testkit.main()
