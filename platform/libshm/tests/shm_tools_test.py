"""The feeder and the probe as two real processes on one channel."""

import os
import re
import signal

import testkit

FEED = testkit.binary("platform/libshm/shm_feed")
PROBE = testkit.binary("platform/libshm/shm_probe")


def report_lines(proc, prefix):
    return [l for l in proc.output().splitlines() if l.startswith(prefix)]


def writer_report(feed):
    """The feeder's latest once-a-second line as a dict, e.g. {'fps': 25, 'readers': 1, ...}."""
    lines = report_lines(feed, "fps ")
    if not lines:
        return {}
    words = lines[-1].split()
    return {k: int(v) for k, v in zip(words[0::2], words[1::2])}


class ShmToolsTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        self.channel = "itest-%d-%s" % (os.getpid(), self._testMethodName)
        self.addCleanup(testkit.remove_channel, self.channel)

    def feed(self, *args):
        return self.start([FEED, "-q", "6", *args, self.channel])

    def probe(self, *args):
        return self.start([PROBE, *args, self.channel])

    def wait_probe_frames(self, probe, count, timeout=15):
        testkit.wait_for(lambda: len([l for l in report_lines(probe, "video ") if not l.startswith("video 0 ")]) >= count,
                         timeout, what="frames reaching the probe")

    def test_full_hd_frames_arrive_intact_and_rate_request_reaches_writer(self):
        feed = self.feed("-s", "1920x1080", "-r", "25")
        # Named as a writer's output names it.
        probe = self.start([PROBE, "-c", "-r", "12.5", "shm://" + self.channel])
        self.wait_probe_frames(probe, 2)
        # The writer sees one reader asking for 12.5 fps (rounded up).
        testkit.wait_for(lambda: "readers 1 wanted 13" in feed.output(), 10, what="rate request at the writer")
        self.assertEqual(0, probe.stop())
        out = probe.output()
        self.assertIn("format 1920x1080 slots 6 audio 48000/2", out)
        frames, errors = map(int, re.search(r"frames (\d+) errors (\d+)", out).groups())
        self.assertGreater(frames, 10)
        self.assertEqual(0, errors, out)
        # The tone is there, at about -12 dBFS.
        levels = [float(x) for x in re.findall(r"audio \d+ frames (-?[\d.]+) dB", out)]
        self.assertTrue(any(-13.0 < db < -11.0 for db in levels), out)
        self.assertEqual(0, feed.stop())

    def test_killed_reader_holding_every_frame_does_not_stall_writer(self):
        feed = self.feed("-s", "320x240", "-r", "50", "-a", "0")
        hog = self.probe("-H", "6")
        self.wait_probe_frames(hog, 1)
        # Every slot held: the writer skips frames instead of waiting.
        testkit.wait_for(lambda: writer_report(feed).get("skipped", 0) >= 40 and writer_report(feed)["fps"] == 0,
                         10, what="writer skipping every frame while the slots are held")
        hog.p.send_signal(signal.SIGKILL)
        hog.wait()
        testkit.wait_for(lambda: writer_report(feed).get("readers") == 0 and writer_report(feed).get("fps", 0) >= 40,
                         10, what="writer back at full rate with the dead reader gone")
        watcher = self.probe("-c")
        self.wait_probe_frames(watcher, 1)
        self.assertEqual(0, watcher.stop())

    def test_format_change_reopens_readers_and_held_frame_survives(self):
        feed = self.feed("-s", "1920x1080,640x360", "-r", "25")
        probe = self.probe("-c", "-H", "1")
        self.wait_probe_frames(probe, 1)
        feed.signal(signal.SIGUSR1)
        feed.wait_output("open 640x360")
        probe.wait_output("format 640x360", timeout=10)
        probe.wait_output("held 1 intact", timeout=10)
        self.wait_probe_frames(probe, 3)
        self.assertEqual(0, probe.stop(), probe.output())
        self.assertNotIn("damaged", probe.output())
        self.assertEqual(0, feed.stop())

    def test_missing_channel_and_bad_names(self):
        probe = self.probe("-t", "1")
        self.assertEqual(0, probe.wait(10))
        self.assertIn("frames 0 errors 0", probe.output())
        r = testkit.run([FEED, "../escape"])
        self.assertEqual(1, r.returncode)
        self.assertIn("invalid channel name", r.stderr)
        for name in ("shm://a/b", "", "x" * 129):
            with self.subTest(name=name):
                r = testkit.run([PROBE, "-t", "1", name], timeout=10)
                self.assertEqual(2, r.returncode)
                self.assertIn("invalid channel name", r.stderr)
        self.assertFalse(os.path.exists("/dev/shm/escape"))


if __name__ == "__main__":
    testkit.main()
