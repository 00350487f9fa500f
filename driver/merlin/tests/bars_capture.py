"""A simulated card's first local grabber captured end to end: tools/ksim-run
with the card, avfeed capturing "local:" into a channel, shm_probe reading
it, and merlin_bars_check finding in every plane of each frame the card
model's picture, its frame number one higher each time.

Needs root and /dev/fuse (ksim-run); the tests skip without."""

import os
import re
import socket
import subprocess

import testkit

from testkit import KSIM_RUN, KSIMD, WITH_VERSIONS  # the card tests import them from here

AVFEED = testkit.binary("avfeed/avfeed")
PROBE = testkit.binary("platform/libshm/shm_probe")
CHECK = testkit.binary("driver/merlin/merlin_bars_check")


class BarsCaptureTest(testkit.KsimRunTest):
    channel_prefix = "merlinbars"

    def run_avfeed(self, card, source="local:", rate="60", kind="", late_reads=False):
        """Runs avfeed on the card's source with shm_probe (at rate) and
        merlin_bars_check (kind: its picture, the bars when ""; late_reads:
        a card numbering its frames by the source's time, where a late grab
        skips one) reading the channel; checks avfeed ended well and returns
        the probe's and the check's output and the logs."""
        # 37: a platform whose capture maximum takes 1920x1080p60.
        script = [
            'sh "$WITH" "$DIR/ns" 37 "$AVFEED" -i "$SOURCE" -in cam1 -vstd -v debug "shm://$CH" >"$DIR/avfeed.log" 2>&1 &',
            "pid=$!",
            # From the first frame: an analog input's tuner holds it for seconds.
            'timeout 120 "$PROBE" -r $RATE -o "$DIR/first.ppm" "shm://$CH" >/dev/null',
            '"$PROBE" -r $RATE -t 5 "shm://$CH" >"$DIR/probe.txt"',
            '"$CHECK" $LATE "$CH" 8 $KIND >"$DIR/check.txt"',
            'ls /sys/class/merlin >"$DIR/class.txt"',
            "kill -TERM $pid; wait $pid; echo avfeed status $? >>\"$DIR/avfeed.log\"",
        ]
        env = {"AVFEED": AVFEED, "PROBE": PROBE, "CHECK": CHECK, "SOURCE": source, "RATE": rate, "KIND": kind,
               "LATE": "-l" if late_reads else ""}
        logs = self.run_script(card, script, env, ["avfeed.log"])
        self.assertIn("avfeed status 0", self.read("avfeed.log"))
        return self.read("probe.txt"), self.read("check.txt"), logs

    def assert_size(self, probe, check, logs, size):
        """The channel's frames, as the probe and the check saw them and as
        avfeed logged its mode, are all size ("WxH")."""
        self.assertIn("format %s " % size, probe, logs)
        sizes = re.findall(r"^video (\d+) fps (\d+x\d+)", probe, re.M)
        self.assertTrue(sizes and all(s == size for _, s in sizes), probe)
        self.assertTrue(any(int(n) > 0 for n, _ in sizes), probe)
        self.assertIn("size " + size, check, check)
        self.assertIn("Video mode %s@" % size, self.read("avfeed.log"))

    def capture(self, card, size, class_nodes, source="local:", class_prefix="", kind="", late_reads=False):
        """Runs avfeed on the card's source; checks the frames are size
        ("WxH"), are the model's picture (kind: as merlin_bars_check takes
        it) with the counter going up by one (with late_reads, by more for a
        few grabs that came too late for the next frame, on a card numbering
        its frames by the source's time), and the class's nodes starting with
        class_prefix are class_nodes (in any order)."""
        probe, check, logs = self.run_avfeed(card, source, kind=kind, late_reads=late_reads)
        self.assert_size(probe, check, logs, size)
        if late_reads:
            self.assertRegex(check, r"frames match, (counter \+1|numbers rising: \d+ missed by [123] late reads)",
                             check + logs)
        else:
            self.assertIn("frames match, counter +1", check, check + logs)
        nodes = [n for n in self.read("class.txt").split() if n.startswith(class_prefix)]
        self.assertEqual(sorted(nodes), sorted(class_nodes))


class ControlledCardTest(BarsCaptureTest):
    """A card run with ksim-run's control socket at self.control, avfeed
    logging to avfeed.log."""
    WAIT = 120  # generous: the sanitizers' builds are slow

    def setUp(self):
        super().setUp()
        self.control = self.path("control")

    def start_card(self, card, source):
        """ksim-run with the card and its control socket, avfeed capturing
        source ("SERIAL.INPUT") as cam1 into the channel, its status board
        in the test's folder, until end_card."""
        # 37: a platform whose capture maximum takes 1920x1080p60.
        script = "\n".join([
            'sh "$WITH" "$DIR/ns" 37 "$AVFEED" -i local:$INPUT -in cam1 -vstd -v debug "shm://$CH" '
            '>"$DIR/avfeed.log" 2>&1 &',
            "pid=$!",
            "read x",
            "kill -TERM $pid; wait $pid; echo avfeed status $? >>\"$DIR/avfeed.log\"",
        ])
        env = {"KSIMD": KSIMD, "WITH": WITH_VERSIONS, "DIR": self.path(), "AVFEED": AVFEED, "CH": self.channel,
               "INPUT": source, "SYSINFO_PROFILE": self.path("board")}
        self.ksim = self.start([KSIM_RUN, "--card", card, "--control", self.control, "--", "sh", "-c", script],
                               env=env, stdin=subprocess.PIPE)
        self.wait_for(lambda: os.path.exists(self.control), "the control socket")

    def end_card(self):
        """Ends avfeed and ksim-run; checks both ended well and nothing was
        reported or left behind."""
        self.ksim.p.stdin.close()
        self.assertEqual(0, self.ksim.wait(self.WAIT), self.logs())
        logs = self.logs()
        for text in ("ksim reported", "left behind", "still allocated"):
            self.assertNotIn(text, logs, logs)
        self.assertIn("avfeed status 0", logs)
        self.assertFalse(os.path.exists(self.control), "the socket goes with the daemon")

    def logs(self):
        try:
            with open(self.path("avfeed.log")) as f:
                avfeed = f.read()
        except FileNotFoundError:
            avfeed = ""
        return avfeed + self.ksim.output()

    def wait_for(self, cond, what):
        try:
            return testkit.wait_for(cond, self.WAIT, what=what)
        except AssertionError as e:
            self.fail("%s\n%s" % (e, self.logs()))

    def send(self, *commands):
        """Each command on the control socket, answered "ok"."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.control)
            f = s.makefile("rw")
            for command in commands:
                f.write(command + "\n")
                f.flush()
                self.assertEqual("ok", f.readline().strip(), command)
