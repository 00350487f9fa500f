"""The merlin card end to end: its ISL98001 digitising a 1024x768p60 VGA
signal of colour bars with a frame counter, the frames moved by the bridge's
DMA sequencer, captured by avfeed through tools/ksim-run (bars_capture.py);
a reader taking every frame gets the source's frames, 60 a second, not more.

Needs root and /dev/fuse (ksim-run); skipped without."""

import re

import bars_capture
import testkit


class MerlinCardTest(bars_capture.BarsCaptureTest):
    channel_prefix = "merlinvga"

    def test_merlin_card_gives_bars_and_a_counter_through_avfeed(self):
        # Its frames are numbered by the source's time: a grab that a loaded
        # machine runs late gets the frame after the next, as on the card.
        self.capture("merlin", "1024x768", ["kestrel8", "morvaneboard1"], late_reads=True)

    def test_a_reader_of_every_frame_gets_the_sources_frames_not_more_for_ten_seconds(self):
        # With no rate asked avfeed grabs as fast as the card answers; each
        # transfer waits for the frame the source sends next. Timed from past
        # the analog tuner's second run, 10 s after its first (with the first
        # grab), as it holds the grabs while it programs its trials.
        script = [
            'sh "$WITH" "$DIR/ns" 37 "$AVFEED" -i local: -in cam1 -vstd -v debug "shm://$CH" >"$DIR/avfeed.log" 2>&1 &',
            "pid=$!",
            't=0; until grep -q "Video mode" "$DIR/avfeed.log" || [ $t -ge 300 ]; do sleep 0.1; t=$((t+1)); done',
            "sleep 15",
            '"$CHECK" -f 10 "$CH" >"$DIR/check.txt"',
            "kill -TERM $pid; wait $pid; echo avfeed status $? >>\"$DIR/avfeed.log\"",
        ]
        logs = self.run_script("merlin", script, {"AVFEED": bars_capture.AVFEED, "CHECK": bars_capture.CHECK},
                               ["avfeed.log"])
        self.assertIn("avfeed status 0", self.read("avfeed.log"))
        check = self.read("check.txt")
        self.assertIn("size 1024x768\n", check, check + logs)
        # every frame's planes and a number above the last one's: one more,
        # but where a grab came too late for the next frame on a loaded
        # machine, which then is missed
        self.assertRegex(check, r"frames match, (counter \+1|numbers rising: \d+ missed)", check + logs)
        frames = re.search(r"^(\d+) frames in ([\d.]+) s: ([\d.]+) a second$", check, re.M)
        numbers = re.search(r"^numbers up (\d+) in ([\d.]+) s: ([\d.]+) a second$", check, re.M)
        self.assertTrue(frames and numbers, check)
        self.assertGreater(float(frames.group(2)), 9, check)
        # The frames' numbers are the source's time, which a late reader
        # does not change: 60 a second however many frames it missed; and
        # never more distinct frames than the source sends (a card that
        # answered every grab at once gave 220 to 370 a second). How many
        # frames a loaded machine's reader gets is not bounded from below.
        self.assertTrue(58 <= float(numbers.group(3)) <= 62, check)
        self.assertLessEqual(float(frames.group(3)), 61, check)


if __name__ == "__main__":
    testkit.main()
