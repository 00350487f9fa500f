"""A Gen2 card's HDMI input losing its source and coming back in another
mode, end to end: tools/ksim-run with the "hdmi" card and its control socket,
avfeed capturing HDMI-A ("local:SERIAL.hdmi-a") into a channel and publishing its status board,
shm_probe and merlin_bars_check reading the channel. The source is unplugged
(no signal on the board, no frames in the channel), then plugged again as
1280x720p50: the SDK's streaming thread follows the mode, avfeed shows it on
its status keys and the frames carry the bars and a counter; then a plug
over the plug, the source re-locking in 1920x1080p60. A 4K standard on
lanner's SD/HD/3G SDI input is a source without a signal, until the source
changes to a standard the input takes, and so is 3840x2160p30 on lanner's
VGA-A, beyond its digitiser's rate, where harrier2's dual-link VGA/DVI input
takes it. A change of scan type alone (1080i60 to 1080p60 and back) is
followed.

Needs root and /dev/fuse (ksim-run); skipped without."""

import re

import bars_capture
import testkit
from bars_capture import CHECK, PROBE

INPUTS = ("hdmi-a", "hdmi-b")


class Gen2ModeChangeTest(bars_capture.ControlledCardTest):
    channel_prefix = "merlinmode"

    def key(self, name):
        return testkit.board_key(self.path("board"), "inputs/cam1/" + name)

    def wait_key(self, name, value):
        self.wait_for(lambda: self.key(name) == value, "%s to be %r" % (name, value))

    def probe(self, rate, size, frames=False):
        """shm_probe's report once it finds the channel opened in that size
        from its start, and with frames, frames in it (an analog input's
        tuner holds the first for seconds): the text and its per-second
        counts."""
        found = {}

        def run():
            r = testkit.run([PROBE, "-r", rate, "-t", "3", self.channel], timeout=60)
            found["out"] = r.stdout
            counts = re.findall(r"^video (\d+) fps", r.stdout, re.M)
            return (r.stdout.startswith("format %s " % size) and "channel gone" not in r.stdout
                    and (not frames or any(int(n) > 0 for n in counts)))
        self.wait_for(run, "the channel in %s%s" % (size, " with frames" if frames else ""))
        out = found["out"]
        return out, re.findall(r"^video (\d+) fps (\d+x\d+)", out, re.M)

    def check_bars(self, size, kind="bars-full"):
        r = testkit.run([CHECK, self.channel, "8", kind], timeout=60)
        self.assertIn("size %s" % size, r.stdout, r.stdout)
        self.assertIn("frames match, counter +1", r.stdout, r.stdout + self.logs())

    def test_unplugged_input_gives_no_signal_and_a_new_mode_is_captured(self):
        self.start_card("hdmi", "HRR001000.hdmi-a")
        self.wait_key("video/0/resolution", "1920x1080")
        self.probe("60", "1920x1080", frames=True)

        # No source on either input.
        self.send(*("unplug hdmi %s" % i for i in INPUTS))
        # The mode's keys are written one after another.
        self.wait_key("video/0/resolution", "0x0")
        self.wait_key("video/0/interlaced", "2")
        self.wait_key("video/0/vrr", "0.0")
        self.assertEqual("up", self.key("state"), "no signal is no error")
        out, sizes = self.probe("60", "0x0")
        self.assertTrue(sizes and all(n == "0" for n, _ in sizes), out)
        self.assertRegex(out, r"(?m)^frames 0 errors 0$")

        # Back in another mode: measured, followed, captured.
        self.send(*("plug hdmi %s 1280x720p50" % i for i in INPUTS))
        self.wait_key("video/0/resolution", "1280x720")
        self.wait_key("video/0/interlaced", "0")
        self.wait_key("video/0/vrr", "50.0")
        self.assertEqual("up", self.key("state"))
        out, sizes = self.probe("50", "1280x720", frames=True)
        self.assertTrue(sizes and all(s == "1280x720" for _, s in sizes), out)
        self.check_bars("1280x720")

        # From one mode straight to another: the source re-locks in the new one.
        self.send(*("plug hdmi %s 1920x1080p60" % i for i in INPUTS))
        self.wait_key("video/0/resolution", "1920x1080")
        self.wait_for(lambda: re.fullmatch(r"60\.\d", self.key("video/0/vrr") or ""), "a rate of 60 Hz")
        self.probe("60", "1920x1080", frames=True)
        self.check_bars("1920x1080")

        self.end_card()
        logs = self.logs()
        self.assertIn("No signal", logs)
        self.assertIn("Video mode 1280x720@", logs)

    def plug_unlockable(self, card, input, rate, size, unlocked, locked, locked_size):
        """Plugs a source the input cannot lock to over the card's own mode
        (rate and size), then one it can; returns where avfeed's log stood
        at each plug."""
        self.start_card(card, "HRR001000." + input)
        # frames in the channel: avfeed has followed the card's own mode
        self.probe(rate, size, frames=True)
        plugged = len(self.read("avfeed.log"))
        self.send("plug %s %s %s" % (card, input, unlocked))
        self.wait_key("video/0/resolution", "0x0")
        out, sizes = self.probe(rate, "0x0")
        self.assertTrue(sizes and all(n == "0" for n, _ in sizes), out)
        self.assertRegex(out, r"(?m)^frames 0 errors 0$")
        changed = len(self.read("avfeed.log"))
        self.send("plug %s %s %s" % (card, input, locked))
        self.wait_key("video/0/resolution", locked_size)
        return plugged, changed

    def assert_no_mode_between(self, plugged, changed):
        # from the source it cannot lock to, no signal and no mode until the change
        log = self.read("avfeed.log")
        self.assertIn("No signal", log[plugged:changed], log)
        self.assertNotRegex(log[plugged:changed], r"Video mode \d+x\d+@", log)
        return log[changed:]

    def test_an_hd_sdi_input_has_no_signal_from_a_4k_standard(self):
        # lanner's SDI-A takes SD, HD and 3G SDI: a 4K source on it is a
        # source it cannot lock to, until the source changes its mode
        marks = self.plug_unlockable("sdi", "sdi-a", "30", "1920x1080", "2160p30", "1080p30", "1920x1080")
        self.wait_for(lambda: re.fullmatch(r"30\.\d", self.key("video/0/vrr") or ""), "a rate of 30 Hz")
        self.probe("30", "1920x1080", frames=True)
        self.check_bars("1920x1080", "bars-sdi")
        self.end_card()
        self.assertIn("Video mode 1920x1080@30000p", self.assert_no_mode_between(*marks))

    def test_a_vga_input_has_no_signal_beyond_its_digitisers_rate(self):
        # lanner's ISL98002 samples at most 170 MHz: 3840x2160p30 (297 MHz)
        # is a source it cannot lock to, until the source changes its mode
        marks = self.plug_unlockable("vga", "vga-a", "60", "1280x1024", "3840x2160p30", "1920x1080p60",
                                     "1920x1080")
        self.end_card()
        self.assert_no_mode_between(*marks)

    def test_harrier2s_dual_link_vga_input_takes_3840x2160p30(self):
        self.start_card("harrier2", "HRR001000.vga")
        self.wait_key("video/0/resolution", "1920x1080")
        self.send("plug harrier2 vga 3840x2160p30")
        self.wait_key("video/0/resolution", "3840x2160")
        self.wait_for(lambda: re.fullmatch(r"30\.\d", self.key("video/0/vrr") or ""), "a rate of 30 Hz")
        self.end_card()
        self.assertRegex(self.read("avfeed.log"), r"Video mode 3840x2160@30\d{3}p")

    def test_a_change_of_scan_type_alone_is_followed(self):
        # 1080i60 and 1080p60 have one size and one rate: avfeed follows
        # the scan type, where it kept the one it first read
        self.start_card("sdi", "HRR001000.sdi-a")
        self.wait_key("video/0/interlaced", "1")
        for standard, interlaced, scan in (("1080p60", "0", "p"), ("1080i60", "1", "i")):
            at = len(self.read("avfeed.log"))
            self.send("plug sdi sdi-a " + standard)
            self.wait_key("video/0/interlaced", interlaced)
            self.assertEqual("1920x1080", self.key("video/0/resolution"))
            self.wait_for(lambda: "Video mode 1920x1080@60000" + scan in self.read("avfeed.log")[at:],
                          "avfeed to report " + standard)
        self.end_card()


if __name__ == "__main__":
    testkit.main()
