"""outframe under Xvfb showing a simulated card's capture: tools/ksim-run with
the "hdmi" card (a lanner with 1920x1080p60 colour bars on HDMI-A), avfeed
capturing it into the test's channel, and the screen showing the bars' white
as white and their black as black, as the card delivers them in full range.

Needs root and /dev/fuse (ksim-run); skipped without."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outframe_testlib as lib  # noqa: E402

lib.run_under_xvfb()

import testkit  # noqa: E402

AVFEED = testkit.binary("avfeed/avfeed")


class CardOnScreen(lib.OutframeTest):

    def setUp(self):
        super().setUp()
        why = testkit.ksim_run_unusable()
        if why:
            self.skipTest(why)

    def test_hdmi_cards_bars_show_full_white_and_black(self):
        # 37: a platform whose capture maximum takes 1920x1080p60; avfeed
        # runs until the test closes the script's input.
        script = "\n".join([
            'sh "$WITH" "$DIR/ns" 37 "$AVFEED" -i local:HRR001000.hdmi-a -in cam1 -vstd "shm://$CH" '
            '>"$DIR/avfeed.log" 2>&1 &',
            "pid=$!",
            "read x",
            "kill -TERM $pid; wait $pid",
        ])
        env = {"KSIMD": testkit.KSIMD, "WITH": testkit.WITH_VERSIONS, "DIR": self.path(), "AVFEED": AVFEED,
               "CH": self.channel, "SYSINFO_PROFILE": self.path("avfeed-board")}
        self.start([testkit.KSIM_RUN, "--card", "hdmi", "--", "sh", "-c", script], env=env, stdin=subprocess.PIPE)
        self.outframe("--sysinfo", "outputs/hdmi")

        def bars(screen):
            # the white bar's middle bright, the blue bar's blue: the card's picture
            return screen.pixel(120, 540)[0] > 200 and screen.pixel(1920 * 13 // 16, 540)[2] > 200
        screen, _ = lib.wait_for_screen(self, bars, timeout=60)
        # Every pixel of the two bars, a few pixels in from their edges and
        # below the counter's cells.
        bar, top = 1920 // 8, 80
        white = (4, top, bar - 8, 1080 - top - 4)
        black = (7 * bar + 4, top, bar - 8, 1080 - top - 4)
        area = white[2] * white[3]
        self.assertEqual(area, screen.count(lambda rgb: min(rgb) >= 252, white),
                         "white bar's middle at %s" % (screen.pixel(bar // 2, 540),))
        self.assertEqual(area, screen.count(lambda rgb: max(rgb) <= 3, black),
                         "black bar's middle at %s" % (screen.pixel(7 * bar + bar // 2, 540),))


if __name__ == "__main__":
    testkit.main()
