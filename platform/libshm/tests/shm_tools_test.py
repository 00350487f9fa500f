"""The feeder and the probe as two real processes on one channel; the probe's
saved pictures read back by ffmpeg."""

import os
import re
import signal
import subprocess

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


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else v


def feeder_picture_rgb(width, height, timestamp):
    """The feeder's picture for a timestamp in RGB as the display shows it:
    full range, BT.601 coefficients (R = Y + 1.402 V, G = Y - 0.344136 U -
    0.714136 V, B = Y + 1.772 U), one chroma sample for each 2x2 block (an
    odd width's last column repeats the one before it)."""
    k = (timestamp // 1000) & 255
    out = bytearray()
    last = width // 2 - 1
    for y in range(height):
        e = ((y // 2 + k) & 255) - 128
        for x in range(width):
            c = (((2 * y + k) & 255) + x) & 255
            d = ((k + min(x // 2, last)) & 255) - 128
            out += bytes((clamp(round(c + 1.402 * e)), clamp(round(c - 0.344136 * d - 0.714136 * e)),
                          clamp(round(c + 1.772 * d))))
    return bytes(out)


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
        probe = self.start([PROBE, "-c", "-r", "12.5", "-T", "shm://" + self.channel])
        self.wait_probe_frames(probe, 2)
        # The writer sees one reader asking for 12.5 fps (rounded up).
        testkit.wait_for(lambda: "readers 1 wanted 13" in feed.output(), 10, what="rate request at the writer")
        self.assertEqual(0, probe.stop())
        out = probe.output()
        self.assertIn("format 1920x1080 slots 6 audio 48000/2", out)
        frames, errors = map(int, re.search(r"frames (\d+) errors (\d+)", out).groups())
        self.assertGreater(frames, 10)
        self.assertEqual(0, errors, out)
        # At its end, the stamps of the frames the six slots hold, oldest
        # first (one slot may be the writer's, being filled).
        stamps = [int(t) for t in re.search(r"^timestamps((?: \d+)*)$", out, re.M).group(1).split()]
        self.assertIn(len(stamps), (5, 6), out)
        self.assertEqual(sorted(set(stamps)), stamps, out)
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

    def test_newest_frame_saved_as_png_and_ppm(self):
        for width, height in ((320, 180), (33, 18)):
            feed = self.feed("-s", "%dx%d" % (width, height), "-r", "25", "-a", "0")
            for name in ("frame.ppm", "frame.PNG"):
                with self.subTest(size=(width, height), name=name):
                    path = self.path(name)
                    # Without -t the probe ends once it has a frame to save.
                    r = testkit.run([PROBE, "-o", path, self.channel], timeout=20)
                    self.assertEqual(0, r.returncode, r.stderr)
                    ts = int(re.search(r"saved %dx%d frame of (\d+) to %s\n" % (width, height, re.escape(path)),
                                       r.stdout).group(1))
                    if name.endswith(".ppm"):
                        with open(path, "rb") as f:
                            data = f.read()
                        header = b"P6\n%d %d\n255\n" % (width, height)
                        self.assertEqual(header, data[:len(header)])
                        pixels = data[len(header):]
                    else:
                        # A real decoder reads the PNG back.
                        pixels = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo",
                                                 "-pix_fmt", "rgb24", "-"], capture_output=True, check=True,
                                                timeout=30).stdout
                    want = feeder_picture_rgb(width, height, ts)
                    self.assertEqual(len(want), len(pixels))
                    # within the rounding of the integer conversion
                    self.assertLessEqual(max(abs(a - b) for a, b in zip(want, pixels)), 1)
            self.assertEqual(0, feed.stop())
        for args, status, message in (
                (["-o", self.path("frame.jpg")], 2, "must end in .png or .ppm"),
                (["-t", "2", "-o", self.path("no", "such", "frame.png")], 1, "cannot save %s: No such file or directory"
                 % self.path("no", "such", "frame.png"))):
            with self.subTest(args=args):
                feed = self.feed("-s", "64x36", "-a", "0")
                r = testkit.run([PROBE, *args, self.channel], timeout=20)
                self.assertEqual(status, r.returncode)
                self.assertIn(message, r.stderr)
                self.assertEqual(0, feed.stop())

    def test_missing_or_forbidden_channel_and_bad_names(self):
        r = testkit.run([PROBE, "-t", "1", self.channel], timeout=10)
        self.assertEqual(1, r.returncode)
        self.assertEqual("shm_probe: cannot open channel %s: No such file or directory\n" % self.channel, r.stderr)
        self.assertNotIn("frames", r.stdout)
        # A channel the user may not open ends the probe at once, without -t.
        feed = self.feed("-s", "64x36", "-a", "0")
        testkit.wait_for(lambda: os.path.exists("/dev/shm/morvane-shm-" + self.channel), what="the channel")
        os.chmod("/dev/shm/morvane-shm-" + self.channel, 0)
        as_other = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] if os.geteuid() == 0 else []
        r = testkit.run([*as_other, PROBE, self.channel], timeout=10)
        self.assertEqual(1, r.returncode)
        self.assertEqual("shm_probe: cannot open channel %s: Permission denied\n" % self.channel, r.stderr)
        self.assertEqual(0, feed.stop())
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
