"""Every simulated card of tools/ksim-run --list, every input it lists, end
to end: the card's inputs captured by unmodified avfeeds at once ("local:"
with the listed id), each into a channel of its own, and merlin_bars_check
comparing every plane of the frames with the picture the card model
generated (bars with a counter going up by one, the digitiser's stripes, the
placeholder picture), at the listed size, progressive and interlaced; an
input listed without signal has none in avfeed. Each card's node ids are
the ones the list names, in its order.

Needs root and /dev/fuse (ksim-run); skipped without."""

import os
import re

import bars_capture
import testkit
from bars_capture import AVFEED, CHECK, KSIM_RUN, KSIMD, WITH_VERSIONS

PLACEHOLDER = testkit.binary("driver/merlin/firmware/placeholder.bin")
FRAMES = 4


def listed_cards():
    """{card: [(id, shows)]} from ksim-run --list."""
    r = testkit.run([KSIM_RUN, "--list"], env={"KSIMD": KSIMD})
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    cards, card = {}, None
    for line in r.stdout.splitlines():
        m = re.match(r"^\s+local:(\S+)\s+(.*)$", line)
        if m and card:
            cards[card].append((m.group(1), m.group(2)))
        elif line and not line[0].isspace() and not line.startswith("("):
            card = line.split()[0]
            cards[card] = []
    return cards


# The levels of each input's bars, as the driver has the card deliver them:
# the HDMI and DVI receivers and the 4K HDMI input's converter turn the RGB
# source into BT.709 full range, the SDI inputs' converter an SDI's BT.709
# limited range; the video decoders (harrier2's, harrier's) give BT.601 limited
# range, the other GN4124 inputs keep BT.709 limited range.
BARS = {
    "hdmi": {"hdmi-a": "bars-full", "hdmi-b": "bars-full"},
    "hdmi4k": {"hdmi4k-a": "bars-full"},
    "sdi": {"sdi-a": "bars-sdi"},
    "saker": {"hdmi-a": "bars-full", "hdmi-b": "bars-full", "sdi": "bars-sdi"},
    "harrier2": {"video": "bars-601", "vga": "bars-full", "sdi": "bars-sdi"},
    "harrier": {"video": "bars-601", "vga": "bars"},
    "merlin": {"vga": "bars"},
}

# Cards that number their frames by the source's time (their store holds one
# frame): a grab that a loaded machine runs late gets the frame after the
# next, as on the card.
LATE_READS = {"merlin"}


def check_args(card, ident, shows):
    """merlin_bars_check's kind for what an input shows; None for no picture."""
    if shows == "no signal":
        return None
    if "placeholder" in shows:
        return ["placeholder", PLACEHOLDER]
    if "stripes" in shows:
        return ["stripes"]
    if "colour bars" in shows:
        return [BARS[card][ident.split(".", 1)[1]]]
    raise AssertionError("no check for " + shows)


class CardPicturesTest(bars_capture.BarsCaptureTest):
    channel_prefix = "merlinpic"

    def capture_card(self, card, inputs):
        """Runs one avfeed per input and the check on the channel of each
        with a picture; returns {id: (check output, avfeed log)} and the
        class's ids in node order."""
        lines = ['n=8; while [ -e /sys/class/merlin/kestrel$n ]; do cat /sys/class/merlin/kestrel$n/id; '
                 'n=$((n+1)); done >"$DIR/ids.txt"', "pids="]
        every = [(i, ident, check_args(card, ident, shows)) for i, (ident, shows) in enumerate(inputs)]
        pictured = [p for p in every if p[2]]
        for i, ident, _ in every:
            lines.append('"$AVFEED" -i local:%s -in cam%d -vstd -v debug "shm://${CH}%d" >"$DIR/avfeed%d.log" 2>&1 & '
                         'pids="$pids $!"' % (ident, i, i, i))
        for i, _, args in pictured:
            late = "-l " if card in LATE_READS else ""
            lines.append('"$CHECK" %s"${CH}%d" %d %s >"$DIR/check%d.txt" 2>&1' % (late, i, FRAMES, " ".join(args), i))
        for i, _, args in every:
            if not args:
                # until avfeed has told what it found (20 s at most)
                lines.append('t=0; until grep -q "No signal\\|Video mode" "$DIR/avfeed%d.log" || [ $t -ge 200 ]; '
                             'do sleep 0.1; t=$((t+1)); done' % i)
        lines.append('for p in $pids; do kill -TERM $p; wait $p; echo avfeed status $? >>"$DIR/status.txt"; done')
        os.makedirs(self.path(card))
        env = {"KSIMD": KSIMD, "DIR": self.path(card), "AVFEED": AVFEED, "CHECK": CHECK,
               "CH": self.channel, "SYSINFO_PROFILE": self.path("board")}
        try:
            # 37: a platform whose capture maximum takes 1920x1080p60.
            r = testkit.run([KSIM_RUN, "--card", card, "--", "sh", WITH_VERSIONS, self.path(card, "ns"), "37",
                             "sh", "-c", "\n".join(lines)], env=env, timeout=300)
        finally:
            for i, _, _ in pictured:
                testkit.remove_channel("%s%d" % (self.channel, i))
        self.assert_ksim_clean(r.stderr, r.stderr)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["avfeed status 0"] * len(every), self.read(card + "/status.txt").splitlines())
        out = {ident: (self.read("%s/check%d.txt" % (card, i)) if args else "",
                       self.read("%s/avfeed%d.log" % (card, i))) for i, ident, args in every}
        return out, self.read(card + "/ids.txt").split()

    def test_every_listed_input_shows_the_models_picture_in_every_plane(self):
        cards = listed_cards()
        self.assertIn("sdi", cards)
        for card, inputs in cards.items():
            with self.subTest(card=card):
                self.assertTrue(inputs, "the list names no input of " + card)
                found, ids = self.capture_card(card, inputs)
                self.assertEqual([ident for ident, _ in inputs], ids, "the class's inputs in node order")
                for ident, shows in inputs:
                    check, log = found[ident]
                    if shows == "no signal":
                        self.assertIn("'local:%s', No signal" % ident, log, ident)
                        self.assertNotIn("Video mode", log, ident)
                        continue
                    size = re.match(r"(\d+x\d+)", shows).group(1)
                    self.assertIn("size %s\n" % size, check, "%s: %s\n%s" % (ident, check, log))
                    self.assertIn("frames match", check, "%s: %s\n%s" % (ident, check, log))
                    mode = re.search(r"^\d+x\d+([pi])", shows)
                    if mode:
                        self.assertRegex(log, r"Video mode %s@\d+%s" % (size, mode.group(1)), ident)


if __name__ == "__main__":
    testkit.main()
