"""The audio grabber as a program sees it: through tools/ksim-run, the start
request and the reads of a card's first audio node, made on one thread,
give the card's tone at 1 kHz: on the test card -20 dBFS, 14 dB up at the
TLV320's default volume; on a lanner ("hdmi") its analog-a input's quiet
line at -70 dBFS, 53.5 dB up at the full-map TLV320's default volume."""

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

    CARDS = [("test", "morvaneaudio9", -6.0), ("hdmi", "morvaneaudio14", -16.5)]

    def test_start_and_reads_on_one_thread_give_the_tone(self):
        for card, node, level in self.CARDS:
            with self.subTest(card=card):
                self.check_card(card, node, level)

    def check_card(self, card, node, level):
        r = testkit.run([KSIM_RUN, "--card", card, "--", CLIENT], env={"KSIMD": DAEMON}, timeout=120)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertNotIn("ksim reported", r.stderr)
        self.assertNotIn("left behind", r.stderr)
        self.assertNotIn("still allocated", r.stderr)
        self.assertRegex(r.stdout, re.compile("^node %s$" % node, re.M))
        channels = re.findall(r"^channel (\d) freq=([\d.]+) level=(-?[\d.]+)$", r.stdout, re.M)
        self.assertEqual(2, len(channels), r.stdout)
        for _, freq, got in channels:
            self.assertAlmostEqual(1000, float(freq), delta=10)
            self.assertAlmostEqual(level, float(got), delta=0.5)

if __name__ == "__main__":
    unittest.main()
