"""A wall-clock jump during playback stops the audio player: the player runs
under libfaketime, the channel's writer does not."""

import glob
import os
import re
import time
import unittest

import testkit

FEED = testkit.binary("platform/libshm/shm_feed")
PROBE = testkit.binary("morqt/morqt_playprobe")
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class ClockJumpTest(testkit.TempDirTest):
    @unittest.skipUnless(os.path.exists(FAKETIME), "needs libfaketime")
    def test_clock_jump_stops_playback(self):
        # libfaketime leaves a shared-memory object per process: remove this test's.
        before = set(glob.glob("/dev/shm/*faketime_s*"))
        self.addCleanup(lambda: [os.unlink(f) for f in set(glob.glob("/dev/shm/*faketime_s*")) - before])
        channel = "morqt-jump-%d" % os.getpid()
        self.addCleanup(testkit.remove_channel, channel)
        with open(self.path(".asoundrc"), "w") as f:
            f.write('pcm.!default {\n type file\n slave.pcm "null"\n file "%s"\n format "raw"\n'
                    ' hint { show on description "test output" }\n}\n' % self.path("out.raw"))
        offset = self.path("offset")
        with open(offset, "w") as f:
            f.write("+0\n")
        self.start([FEED, "-s", "0x0", channel])
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"HOME": self.tmp, "PULSE_SERVER": "unix:" + self.path("no-pulse"),
               "LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": offset, "FAKETIME_NO_CACHE": "1",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1",
               "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
        probe = self.start([PROBE, channel, "default"], env=env)
        testkit.wait_for(lambda: re.search(r"^played [1-9]", probe.output(), re.M), 20,
                         what="played positions")
        time.sleep(0.3)
        self.assertNotIn("stopped", probe.output())
        with open(offset, "w") as f:
            f.write("+1.5\n")
        self.assertEqual(0, probe.wait(15), probe.output())
        out = probe.output()
        self.assertIn("Audio. Clock shift detected (", out)
        lines = [l for l in out.splitlines() if l.startswith(("played", "stopped"))]
        i = lines.index("stopped")
        self.assertEqual("played 0", lines[i + 1], out)
        shift = int(re.search(r"Clock shift detected \((-?\d+) ms\)", out).group(1))
        self.assertGreater(shift, 1000)
        self.assertLess(shift, 2000)


if __name__ == "__main__":
    testkit.main()
