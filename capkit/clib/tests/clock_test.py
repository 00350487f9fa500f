"""A timed wait keeps its length while libfaketime moves the wall clock."""

import glob
import os
import time
import unittest

import testkit

PROBE = testkit.binary("capkit/clib/clib_probe")
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


@unittest.skipUnless(os.path.exists(FAKETIME), "needs libfaketime")
class ClockJumpTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        # libfaketime leaves a shared-memory object per process: remove ours.
        before = set(glob.glob("/dev/shm/*faketime_s*"))
        self.addCleanup(lambda: [os.unlink(f) for f in set(glob.glob("/dev/shm/*faketime_s*")) - before])

    def wait_with_jump(self, jump):
        offset = self.path("offset")
        with open(offset, "w") as f:
            f.write("+0\n")
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": offset, "FAKETIME_NO_CACHE": "1",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1",
               "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
        p = self.start([PROBE, "eventwait", 1200], env=env)
        p.wait_output("waiting")
        started = time.monotonic()
        time.sleep(0.2)
        with open(offset, "w") as f:
            f.write(jump + "\n")
        self.assertEqual(p.wait(10), 0, p.output())
        elapsed = time.monotonic() - started
        result = p.output().split("result ")[1].split()
        return int(result[0]), int(result[2]), elapsed

    def test_backward_jump_does_not_stretch_the_wait(self):
        result, measured, elapsed = self.wait_with_jump("-3600")
        self.assertEqual(result, 2)
        self.assertGreaterEqual(measured, 1190)
        self.assertLess(elapsed, 5.0)

    def test_forward_jump_does_not_cut_it_short(self):
        result, measured, elapsed = self.wait_with_jump("+3600")
        self.assertEqual(result, 2)
        self.assertGreaterEqual(measured, 1190)
        self.assertGreaterEqual(elapsed, 0.9)


if __name__ == "__main__":
    testkit.main()
