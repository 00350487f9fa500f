"""A source changing its mode on a live input, as a card follows it, end to
end: tools/ksim-run with a Gen2 card and its control socket, avfeed
capturing the input ("local:SERIAL.INPUT") into a channel, and
merlin_bars_check -c reading every frame of every channel the input's modes
open, each against the card model's picture at the frame's own size. A
"plug" on a plugged input is the source changing its mode: the link drops
for the re-lock time, then the new mode comes.

Every frame is the old mode's picture or the new mode's, but for at most 2
in between; the new mode's pictures start within 5 s (by the frames' own
timestamps) of the old mode's last; for VGA no frame is off at all, and the
new mode comes in the tuner's own time.

Needs root and /dev/fuse (ksim-run); skipped without."""

import re
import subprocess
import sys
import threading
import time

import bars_capture
import testkit
from bars_capture import CHECK

NEW_FRAMES = 30  # of the new mode's before a change counts as followed
IN_BETWEEN = 2
# The new mode's first frame after the old's last: the rule is 3 s; the
# stamps also hold avfeed opening the channel again and this reader finding
# it, slow under the sanitizers on a loaded machine (2.6 s seen for 4K).
# The frames in between are what is counted strictly.
WITHIN_US = 5000000

# card, input, the check's picture, the source at start ("" the card's own),
# then each change: the mode plugged and the size it gives.
CASES = [
    ("sdi", "sdi-a", "bars-sdi", "", [("720p50", "1280x720"), ("1080p30", "1920x1080"),
                                      ("1080i60", "1920x1080")]),
    ("hdmi", "hdmi-a", "bars-full", "", [("1280x720p50", "1280x720"), ("1920x1080p60", "1920x1080")]),
    ("hdmi4k", "hdmi4k-a", "bars-full", "", [("1920x1080p60", "1920x1080"), ("3840x2160p30", "3840x2160")]),
    ("vga", "vga-a", "stripes", "", [("1280x720p50", "1280x720"), ("1920x1080p60", "1920x1080")]),
]
START = {"sdi": "1920x1080", "hdmi": "1920x1080", "hdmi4k": "3840x2160", "vga": "1280x1024"}
SERIAL = "HRR001000"


class Follower:
    """merlin_bars_check -c on the channel, its lines gathered as they come."""

    def __init__(self, channel, kind):
        self.p = subprocess.Popen([CHECK, "-c", "600", channel, kind], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.p.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def frames(self):
        """[(stamp, size, ok, line)] so far."""
        with self.lock:
            lines = list(self.lines)
        out = []
        for line in lines:
            m = re.match(r"^frame (-?\d+) (\d+x\d+) (ok|bad)", line)
            if m:
                out.append((int(m.group(1)), m.group(2), m.group(3) == "ok", line))
        return out

    def stop(self):
        self.p.terminate()
        self.p.wait(30)
        self.reader.join(30)


class Gen2LiveModeTest(bars_capture.ControlledCardTest):
    channel_prefix = "merlinlive"

    def change(self, follower, card, inp, mode, old, new, vga):
        """Plugs mode over the input's source and checks the frames the
        follower reads from then until NEW_FRAMES of the new size came."""
        seen = len(follower.frames())
        self.send("plug %s %s %s" % (card, inp, mode))

        def followed():
            got = follower.frames()[seen:]
            return sum(1 for _, size, ok, _ in got if ok and size == new) >= NEW_FRAMES + (old == new) * 60
        self.wait_for(followed, "%d frames of %s after plugging %s" % (NEW_FRAMES, new, mode))
        frames = follower.frames()[seen:]
        report = "\n".join(line for _, _, _, line in frames)
        what = "%s %s: %s -> %s\n%s" % (card, inp, old, mode, report)
        # old bars, then at most IN_BETWEEN others, then the new mode's
        first_new = next((i for i, (_, size, ok, _) in enumerate(frames) if ok and size == new and size != old),
                         None)
        bad = [f for f in frames if not f[2]]
        gap = None
        if first_new is not None:
            bad += [f for f in frames[first_new:] if f[1] != new]
            old_frames = [f for f in frames[:first_new] if f[2] and f[1] == old]
            if old_frames:
                gap = frames[first_new][0] - old_frames[-1][0]
        sys.stderr.write("%s %s: %s -> %s: %d frames, %d neither, the new mode %s after the old\n" % (
            card, inp, old, mode, len(frames), len(bad), "-" if gap is None else "%.3f s" % (gap / 1e6)))
        self.assertLessEqual(len(bad), 0 if vga else IN_BETWEEN, "frames neither the old mode's nor the new's\n" + what)
        if gap is not None and not vga:
            self.assertLessEqual(gap, WITHIN_US, "the new mode %.3f s after the old\n%s" % (gap / 1e6, what))

    def test_a_source_changing_mode_on_a_live_input_is_followed_frame_by_frame(self):
        for card, inp, kind, _, changes in CASES:
            with self.subTest(card=card, input=inp):
                self.start_card(card, "%s.%s" % (SERIAL, inp))
                follower = Follower(self.channel, kind)
                try:
                    old = START[card]
                    self.wait_for(lambda: any(ok and size == old for _, size, ok, _ in follower.frames()),
                                  "the %s frames on %s" % (old, inp))
                    for mode, new in changes:
                        self.change(follower, card, inp, mode, old, new, kind == "stripes")
                        old = new
                finally:
                    follower.stop()
                    self.end_card()
                    testkit.remove_channel(self.channel)


if __name__ == "__main__":
    testkit.main()
