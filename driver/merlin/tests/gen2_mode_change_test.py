"""A Gen2 card's HDMI input losing its source and coming back in another
mode, end to end: tools/ksim-run with the "hdmi" card and its control socket,
avfeed capturing HDMI-A ("local:SERIAL.hdmi-a") into a channel and publishing its status board,
shm_probe and merlin_bars_check reading the channel. The source is unplugged
(no signal on the board, no frames in the channel), then plugged again as
1280x720p50: the SDK's streaming thread follows the mode, avfeed shows it on
its status keys and the frames carry the bars and a counter; then a plug
over the plug, the source re-locking in 1920x1080p60.

Needs root and /dev/fuse (ksim-run); skipped without."""

import os
import re
import subprocess

import bars_capture
import testkit
from bars_capture import AVFEED, CHECK, KSIM_RUN, KSIMD, PROBE, WITH_VERSIONS

INPUTS = ("hdmi-a", "hdmi-b")


class Gen2ModeChangeTest(bars_capture.ControlledCardTest):
    channel_prefix = "merlinmode"

    def key(self, name):
        return testkit.board_key(self.path("board"), "inputs/cam1/" + name)

    def wait_key(self, name, value):
        self.wait_for(lambda: self.key(name) == value, "%s to be %r" % (name, value))

    def probe(self, rate, size):
        """shm_probe's report once it finds the channel opened in that size
        from its start: the text and its per-second counts."""
        found = {}

        def run():
            r = testkit.run([PROBE, "-r", rate, "-t", "3", self.channel], timeout=60)
            found["out"] = r.stdout
            return r.stdout.startswith("format %s " % size) and "channel gone" not in r.stdout
        self.wait_for(run, "the channel in %s" % size)
        out = found["out"]
        return out, re.findall(r"^video (\d+) fps (\d+x\d+)", out, re.M)

    def check_bars(self, size):
        r = testkit.run([CHECK, self.channel, "8", "bars-full"], timeout=60)
        self.assertIn("size %s" % size, r.stdout, r.stdout)
        self.assertIn("frames match, counter +1", r.stdout, r.stdout + self.logs())

    def test_unplugged_input_gives_no_signal_and_a_new_mode_is_captured(self):
        # 37: a platform whose capture maximum takes 1920x1080p60. The
        # command keeps avfeed until the test closes its input.
        script = "\n".join([
            'sh "$WITH" "$DIR/ns" 37 "$AVFEED" -i local:HRR001000.hdmi-a -in cam1 -vstd -v debug "shm://$CH" >"$DIR/avfeed.log" 2>&1 &',
            "pid=$!",
            "read x",
            "kill -TERM $pid; wait $pid; echo avfeed status $? >>\"$DIR/avfeed.log\"",
        ])
        env = {"KSIMD": KSIMD, "WITH": WITH_VERSIONS, "DIR": self.path(), "AVFEED": AVFEED, "CH": self.channel,
               "SYSINFO_PROFILE": self.path("board")}
        self.ksim = self.start([KSIM_RUN, "--card", "hdmi", "--control", self.control, "--", "sh", "-c", script],
                               env=env, stdin=subprocess.PIPE)

        self.wait_key("video/0/resolution", "1920x1080")
        out, sizes = self.probe("60", "1920x1080")
        self.assertTrue(any(int(n) > 0 for n, _ in sizes), out)
        self.wait_for(lambda: os.path.exists(self.control), "the control socket")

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
        out, sizes = self.probe("50", "1280x720")
        self.assertTrue(sizes and all(s == "1280x720" for _, s in sizes), out)
        self.assertTrue(any(int(n) > 0 for n, _ in sizes), out)
        self.check_bars("1280x720")

        # From one mode straight to another: the source re-locks in the new one.
        self.send(*("plug hdmi %s 1920x1080p60" % i for i in INPUTS))
        self.wait_key("video/0/resolution", "1920x1080")
        self.wait_for(lambda: re.fullmatch(r"60\.\d", self.key("video/0/vrr") or ""), "a rate of 60 Hz")
        out, sizes = self.probe("60", "1920x1080")
        self.assertTrue(any(int(n) > 0 for n, _ in sizes), out)
        self.check_bars("1920x1080")

        self.ksim.p.stdin.close()
        self.assertEqual(0, self.ksim.wait(self.WAIT), self.logs())
        logs = self.logs()
        for text in ("ksim reported", "left behind", "still allocated"):
            self.assertNotIn(text, logs, logs)
        self.assertIn("No signal", logs)
        self.assertIn("Video mode 1280x720@", logs)
        self.assertIn("avfeed status 0", logs)
        self.assertFalse(os.path.exists(self.control), "the socket goes with the daemon")


if __name__ == "__main__":
    testkit.main()
