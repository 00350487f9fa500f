"""The Gen2 cards of tools/ksim-run with their analog, SDI and decoder inputs,
end to end: each family's card lists its grabbers' input ids in the class
folder as its wiring gives them, and the "vga" card (a lanner with 1280x1024
at 60 Hz on VGA-A) is measured as the mode table's row, tuned and captured by
avfeed into a channel whose frames merlin_bars_check finds sharp: the
digitiser's stripes and grey scale; the "sdi" card's 1080i60 on SDI-A is
captured with its bars and frame counter.

Needs root and /dev/fuse (ksim-run); skipped without."""

import os
import re
import unittest

import testkit

KSIM_RUN = os.path.join(testkit.SOURCE, "tools", "ksim-run")
KSIMD = testkit.binary("platform/ksim/ksimd/ksimd")
AVFEED = testkit.binary("avfeed/avfeed")
PROBE = testkit.binary("platform/libshm/shm_probe")
CHECK = testkit.binary("driver/merlin/merlin_bars_check")
WITH_VERSIONS = os.path.join(testkit.SOURCE, "avfeed", "tests", "with_versions.sh")

LANNER = ["vga-a", "hdmi-a", "sdi-a", "vga-b", "hdmi-b", "sdi-b"]
INPUTS = {
    "vga": LANNER,
    "sdi": LANNER,
    "saker": ["hdmi-a", "hdmi-b", "sdi"],
    "harrier2": ["video", "vga", "sdi"],
    "hdmi4k": ["hdmi4k-a", "hdmi-a", "sdi4k-a", "hdmi4k-b", "hdmi-b", "sdi4k-b"],
}


class Gen2CardsTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        why = testkit.ksim_run_unusable()
        if why:
            self.skipTest(why)
        self.channel = "merlinvga%d" % os.getpid()

    def tearDown(self):
        super().tearDown()
        testkit.remove_channel(self.channel)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def test_each_card_lists_its_inputs_in_the_class(self):
        script = 'n=8; while [ -e /sys/class/merlin/kestrel$n ]; do cat /sys/class/merlin/kestrel$n/id; n=$((n+1)); done'
        for card, inputs in INPUTS.items():
            with self.subTest(card=card):
                r = testkit.run([KSIM_RUN, "--card", card, "--", "sh", "-c", script], env={"KSIMD": KSIMD},
                                timeout=120)
                self.assertEqual(0, r.returncode, r.stderr)
                ids = [line.split(".", 1)[1] for line in r.stdout.split()]
                self.assertEqual(inputs, ids, r.stdout)
                for text in ("ksim reported", "left behind", "still allocated"):
                    self.assertNotIn(text, r.stderr)

    def capture(self, card, grabber, rate, check):
        # 37: a platform whose capture maximum takes 1920x1080p60.
        script = "\n".join([
            'sh "$WITH" "$DIR/ns" 37 "$AVFEED" -i local:HRR001000.$GRABBER -in cam1 -vstd -v debug "shm://$CH" '
            '>"$DIR/avfeed.log" 2>&1 &',
            "pid=$!",
            'sleep 3; "$PROBE" -r $RATE -t 5 "shm://$CH" >"$DIR/probe.txt"',
            '"$CHECK" "$CH" 8 $KIND >"$DIR/check.txt"',
            "kill -TERM $pid; wait $pid; echo avfeed status $? >>\"$DIR/avfeed.log\"",
        ])
        env = {"KSIMD": KSIMD, "WITH": WITH_VERSIONS, "DIR": self.path(), "AVFEED": AVFEED, "PROBE": PROBE,
               "CHECK": CHECK, "CH": self.channel, "SYSINFO_PROFILE": self.path("board"), "GRABBER": grabber,
               "RATE": rate, "KIND": check}
        r = testkit.run([KSIM_RUN, "--card", card, "--", "sh", "-c", script], env=env, timeout=240)
        logs = self.read("avfeed.log") + r.stderr
        for text in ("ksim reported", "left behind", "still allocated"):
            self.assertNotIn(text, r.stderr, logs)
        self.assertIn("avfeed status 0", self.read("avfeed.log"))
        return self.read("probe.txt"), self.read("check.txt"), logs

    def assert_size(self, probe, check, logs, size):
        self.assertIn("format %s " % size, probe, logs)
        sizes = re.findall(r"^video (\d+) fps (\d+x\d+)", probe, re.M)
        self.assertTrue(sizes and all(s == size for _, s in sizes), probe)
        self.assertTrue(any(int(n) > 0 for n, _ in sizes), probe)
        self.assertIn("size %s" % size, check, check)
        self.assertIn("Video mode %s@" % size, logs)

    def test_vga_card_is_tuned_and_captured_sharp_through_avfeed(self):
        probe, check, logs = self.capture("vga", "vga-a", "60", "stripes")
        self.assert_size(probe, check, logs, "1280x1024")
        self.assertIn("stripes ok", check, check + logs)

    def test_sdi_card_is_captured_through_avfeed(self):
        probe, check, logs = self.capture("sdi", "sdi-a", "30", "fields")
        self.assert_size(probe, check, logs, "1920x1080")
        self.assertIn("bars ok, counter +1", check, check + logs)

if __name__ == "__main__":
    testkit.main()
