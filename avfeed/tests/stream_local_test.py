"""avfeed on local inputs: a file that loops, the ALSA "null" device and a
camera URL without a device."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))

import testkit
from stream_network_test import StreamCase, probe_rates


class FileInputTest(StreamCase):
    def test_file_loops_at_its_own_speed(self):
        clip = self.path("clip.ts")
        r = testkit.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                         "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac",
                         "-f", "mpegts", clip])
        self.assertEqual(0, r.returncode, r.stderr)
        url = "file://" + clip
        feed = self.avfeed(url, level="7")
        feed.wait_output("successfully opened", 20)
        probe = self.probe()
        # Two loops of the 2-second clip.
        testkit.wait_for(lambda: feed.output().count("%s reached eof, reopening" % url) >= 2, 20,
                         what="two loops of the file")
        self.assertNotIn("restart device", feed.output())
        rates = [n for n, _ in probe_rates(probe)]
        # Not faster than the clip's 25 fps, and frames keep coming across the loops.
        self.assertTrue(rates and max(rates) <= 30, rates)
        self.assertGreater(sum(rates), 50, rates)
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
