"""avfeed on a local frame grabber: the simulated placeholder card inside
tools/ksim-run, avfeed with a "local:" input, shm_probe reading the channel
and avfeed_frame_check comparing a frame with the card's picture. A client
killed while it grabs leaves the card usable for the next one.

Needs root and /dev/fuse (ksim-run); skipped without."""

import re
import unittest

import testkit

AVFEED = testkit.binary("avfeed/avfeed")
PROBE = testkit.binary("platform/libshm/shm_probe")
CHECK = testkit.binary("avfeed/avfeed_frame_check")
PICTURE = testkit.binary("driver/merlin/firmware/placeholder.bin")


def probe_rates(output):
    return [(int(m.group(1)), m.group(2)) for m in re.finditer(r"^video (\d+) fps (\d+x\d+)", output, re.M)]


class GrabberLocalTest(testkit.KsimRunTest):
    channel_prefix = "avflocal"

    def assert_frames(self, name, logs):
        """The probe's report (name) shows frames of the card's 640x480,
        paced to its 25 a second (a second of the probe may take in one
        more); how many a loaded machine gets is not bounded from below."""
        probe = self.read(name)
        self.assertTrue(probe.startswith("format 640x480 "), probe + logs)
        rates = probe_rates(probe)
        self.assertTrue(rates and all(s == "640x480" for _, s in rates), probe + logs)
        self.assertGreater(sum(n for n, _ in rates), 0, probe + logs)
        self.assertTrue(all(n <= 30 for n, _ in rates), probe)

    def test_local_input_captures_the_card_and_survives_a_killed_client(self):
        # avfeed reads /etc/VERSIONS: each run lays its own over /etc inside
        # ksim-run's namespace.
        avfeed = 'sh "$WITH" "$DIR/ns%d" 37 "$AVFEED" -i %s -in cam1 -vstd -v debug "shm://$CH" >"$DIR/%s" 2>&1 &'
        script = [
            avfeed % (1, "local:", "avfeed1.log"),
            "pid=$!",
            'timeout 120 "$PROBE" -r 25 -o "$DIR/first1.ppm" "$CH" >/dev/null',
            '"$PROBE" -r 25 -t 5 "$CH" >"$DIR/probe1.txt"',
            '"$CHECK" "$CH" "$PICTURE" >"$DIR/check1.txt"',
            'cat /sys/class/merlin/kestrel8/id >"$DIR/id.txt"',
            # Killed while it streams: the next client finds the card as before.
            "kill -9 $pid; wait $pid",
            avfeed % (2, "local:SIM001000", "avfeed2.log"),
            "pid=$!",
            'timeout 120 "$PROBE" -r 25 -o "$DIR/first2.ppm" "$CH" >/dev/null',
            '"$PROBE" -r 25 -t 3 "$CH" >"$DIR/probe2.txt"',
            '"$CHECK" "$CH" "$PICTURE" >"$DIR/check2.txt"',
            "kill -TERM $pid; wait $pid; echo avfeed2 status $? >>\"$DIR/avfeed2.log\"",
        ]
        logs = self.run_script("placeholder", script, {"AVFEED": AVFEED, "PROBE": PROBE, "CHECK": CHECK,
                                                          "PICTURE": PICTURE}, ["avfeed1.log", "avfeed2.log"])

        self.assert_frames("probe1.txt", logs)
        self.assertEqual(self.read("check1.txt").strip(), "match 640x480", logs)
        self.assertIn("Capkit 'local:', video started", self.read("avfeed1.log"))
        self.assertIn("Video mode 640x480@25000p", self.read("avfeed1.log"))

        self.assert_frames("probe2.txt", logs)
        self.assertEqual(self.read("check2.txt").strip(), "match 640x480", logs)
        self.assertIn("avfeed2 status 0", self.read("avfeed2.log"))
        self.assertEqual(self.read("id.txt").strip().split(".")[0], "SIM001000")

    def test_missing_grabber_is_not_found(self):
        script = ('sh "$WITH" "$DIR/ns" 37 "$AVFEED" -i local:NOPE -vstd -v info shm://"$CH" >"$DIR/log" 2>&1 & '
                  'pid=$!; sleep 2; kill -TERM $pid; wait $pid')
        env = {"KSIMD": testkit.KSIMD, "WITH": testkit.WITH_VERSIONS, "DIR": self.path(), "AVFEED": AVFEED,
               "CH": self.channel}
        testkit.run([testkit.KSIM_RUN, "--card", "placeholder", "--", "sh", "-c", script], env=env, timeout=60)
        self.assertIn("Capkit 'local:NOPE' device isn't found", self.read("log"))


if __name__ == "__main__":
    testkit.main()
