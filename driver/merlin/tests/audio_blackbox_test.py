"""The audio grabber as a program sees it: through tools/ksim-run, the start
request and the reads of the test card's first audio node, made on one
thread, give the card's tone (1 kHz at -20 dBFS, 14 dB up at the TLV320's
default volume)."""

import os
import re
import unittest

import testkit

KSIM_RUN = os.path.join(testkit.SOURCE, "tools", "ksim-run")
DAEMON = testkit.binary("platform/ksim/ksimd/ksimd")
CLIENT = testkit.binary("driver/merlin/merlin_audio_client")


class AudioNode(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        why = testkit.ksim_run_unusable()
        if why:
            self.skipTest(why)

    def test_start_and_reads_on_one_thread_give_the_tone(self):
        r = testkit.run([KSIM_RUN, "--card", "test", "--", CLIENT], env={"KSIMD": DAEMON}, timeout=120)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertNotIn("ksim reported", r.stderr)
        self.assertNotIn("left behind", r.stderr)
        self.assertNotIn("still allocated", r.stderr)
        self.assertIn("node morvaneaudio9", r.stdout)
        channels = re.findall(r"^channel (\d) freq=([\d.]+) level=(-?[\d.]+)$", r.stdout, re.M)
        self.assertEqual(2, len(channels), r.stdout)
        for _, freq, level in channels:
            self.assertAlmostEqual(1000, float(freq), delta=10)
            self.assertAlmostEqual(-6, float(level), delta=0.5)


if __name__ == "__main__":
    unittest.main()
