"""avfeed on local inputs: a file that loops, the ALSA "null" device and a
camera URL without a device."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

import testkit
from stream_network_test import PROBE, StreamCase


class FileInputTest(StreamCase):
    def test_file_loops_at_its_own_speed(self):
        clip = self.path("clip.ts")
        r = testkit.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                         "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac",
                         "-f", "mpegts", clip])
        self.assertEqual(0, r.returncode, r.stderr)
        url = "file://" + clip
        opened = time.monotonic()
        feed = self.avfeed(url, level="7")
        feed.wait_output("successfully opened", 20)
        probe = self.start([PROBE, "-T", self.channel])
        # Two loops of the 2-second clip, played at its speed: they take its
        # time at least (3.92 s to the second end of file, the last frame
        # read 40 ms before its time), which load can only make longer.
        testkit.wait_for(lambda: feed.output().count("%s reached eof, reopening" % url) >= 2, 20,
                         what="two loops of the file")
        self.assertGreater(time.monotonic() - opened, 3.5)
        self.assertNotIn("restart device", feed.output())
        self.assertEqual(0, probe.stop())
        # The stamps avfeed put on the last 60 frames: a frame's is the time
        # its loop began plus its place in the clip, so within a loop they
        # lie 40 ms apart however late a loaded machine decodes them, where
        # a source at half its rate spaces them by 80 ms; at most two loops
        # begin among them.
        found = re.search(r"^timestamps((?: \d+)+)$", probe.output(), re.M)
        self.assertTrue(found, probe.output())
        stamps = [int(t) for t in found.group(1).split()]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertGreaterEqual(sum(1 for g in gaps if abs(g - 40000) <= 1000), len(gaps) - 2, gaps)
        self.assertGreaterEqual(len(stamps), 59, stamps)  # all but the one avfeed may be writing
        self.assertEqual("640x360", self.key("video/0/resolution"))
        self.assertEqual(0, feed.stop())


class DeviceInputTest(StreamCase):
    def test_alsa_null_device_gives_audio(self):
        feed = self.avfeed("alsa:null", "-ar", "44100")
        feed.wait_output("successfully opened", 20)
        probe = self.probe()
        testkit.wait_for(lambda: re.search(r"audio [1-9]\d* frames", probe.output()), 15,
                         what="audio in the channel:\n" + probe.output())
        self.assertIn("audio 44100/2", probe.output())
        self.assertEqual("44100", self.key("audio/0/sample_rate"))
        self.assertIsNone(self.key("video/0/resolution"))
        self.assertEqual(0, feed.stop())

    def test_camera_url_without_device_fails_cleanly(self):
        feed = self.avfeed("v4l2:")
        feed.wait_output("No V4L2 device path", 15)
        feed.wait_output("Cannot open capture device, will keep trying silently", 15)
        self.assertTrue(self.key("state").startswith("error: "), self.key("state"))
        self.assertEqual(0, feed.stop())


if __name__ == "__main__":
    testkit.main()
