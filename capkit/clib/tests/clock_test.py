"""Timed waits and the work queue's timer keep their lengths while
libfaketime moves the wall clock."""

import re
import time

import testkit

PROBE = testkit.binary("capkit/clib/clib_probe")


@testkit.needs_faketime
class ClockJumpTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        self.clock = testkit.FakeWallClock(self)

    def wait_with_jump(self, jump):
        p = self.start([PROBE, "eventwait", 1200], env=self.clock.env())
        p.wait_output("waiting")
        started = time.monotonic()
        time.sleep(0.2)
        self.clock.set(jump)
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

    def test_work_queue_timer_keeps_its_period_across_jumps(self):
        p = self.start([PROBE, "wkqtimer", 150, 12], env=self.clock.env())
        ticks = lambda: [int(t) for t in re.findall(r"^tick (\d+)$", p.output(), re.M)]
        testkit.wait_for(lambda: len(ticks()) >= 3, 10, what="three ticks")
        self.clock.set("-3600")
        testkit.wait_for(lambda: len(ticks()) >= 7, 10, what="ticks after a backward jump")
        self.clock.set("+3600")
        self.assertEqual(p.wait(10), 0, p.output())
        times = ticks()
        self.assertEqual(len(times), 12)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreaterEqual(min(gaps), 140, gaps)  # no early call after the forward jump
        self.assertLess(max(gaps), 1500, gaps)          # no hour-long pause after the backward one


if __name__ == "__main__":
    testkit.main()
