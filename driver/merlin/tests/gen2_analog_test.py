"""The Gen2 cards of tools/ksim-run with their analog, SDI and decoder inputs,
end to end: each family's card lists its grabbers' input ids in the class
folder as its wiring gives them, and the "vga" card (a lanner with 1280x1024
at 60 Hz on VGA-A) is measured as the mode table's row, tuned and captured by
avfeed into a channel whose frames merlin_bars_check finds the digitiser's
stripes and grey scale in, sampled sharply; the "sdi" card's 1080i60 on SDI-A
is captured as whole woven frames of its bars and frame counter.

Needs root and /dev/fuse (ksim-run); skipped without."""

import bars_capture
import testkit

LANNER = ["vga-a", "hdmi-a", "sdi-a", "vga-b", "hdmi-b", "sdi-b"]
INPUTS = {
    "vga": LANNER,
    "sdi": LANNER,
    "saker": ["hdmi-a", "hdmi-b", "sdi"],
    "harrier2": ["video", "vga", "sdi"],
    "hdmi4k": ["hdmi4k-a", "hdmi-a", "sdi4k-a", "hdmi4k-b", "hdmi-b", "sdi4k-b"],
}


class Gen2CardsTest(bars_capture.BarsCaptureTest):
    channel_prefix = "merlinvga"

    def test_each_card_lists_its_inputs_in_the_class(self):
        script = 'n=8; while [ -e /sys/class/merlin/kestrel$n ]; do cat /sys/class/merlin/kestrel$n/id; n=$((n+1)); done'
        for card, inputs in INPUTS.items():
            with self.subTest(card=card):
                r = testkit.run([bars_capture.KSIM_RUN, "--card", card, "--", "sh", "-c", script],
                                env={"KSIMD": bars_capture.KSIMD}, timeout=120)
                self.assertEqual(0, r.returncode, r.stderr)
                ids = [line.split(".", 1)[1] for line in r.stdout.split()]
                self.assertEqual(inputs, ids, r.stdout)
                for text in ("ksim reported", "left behind", "still allocated"):
                    self.assertNotIn(text, r.stderr)

    def test_vga_card_is_tuned_and_captured_sharp_through_avfeed(self):
        probe, check, logs = self.run_avfeed("vga", "local:HRR001000.vga-a", "60", "stripes")
        self.assert_size(probe, check, logs, "1280x1024")
        self.assertIn("frames match", check, check + logs)

    def test_sdi_card_is_captured_through_avfeed(self):
        probe, check, logs = self.run_avfeed("sdi", "local:HRR001000.sdi-a", "30", "bars-sdi")
        self.assert_size(probe, check, logs, "1920x1080")
        self.assertIn("frames match, counter +1", check, check + logs)


if __name__ == "__main__":
    testkit.main()
