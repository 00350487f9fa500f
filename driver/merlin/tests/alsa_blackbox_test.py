"""The cards' sound through unmodified ALSA programs: inside tools/ksim-run
each card's first capture device, hw:0, is recorded by alsa-utils' arecord
and captured by avfeed ("-i alsa:hw:0") into a channel, and both recordings
hold the card's 1 kHz tone on both channels at the card's level from end to
end: every 10 ms at that level, every period of the tone 48 samples long.
Blocking readers (avfeed, an alsa-lib client) wait for their frames without
-EAGAIN while non-blocking ones (arecord -N) get it, and alsa-lib's rewind
and forward say how far they moved.

Needs root and /dev/fuse (ksim-run); the tests skip without, or without
arecord (alsa-utils)."""

import math
import shutil
import struct
import unittest
import wave

import testkit

AVFEED = testkit.binary("avfeed/avfeed")
DUMP = testkit.binary("driver/merlin/merlin_audio_dump")
CLIENT = testkit.binary("driver/merlin/merlin_alsa_client")

RATE = 48000
BLOCK = RATE // 100


def tone_faults(samples, channels, level):
    """What in the interleaved 16-bit samples is not a 1 kHz tone at level
    (peak dBFS) on every channel, over all of them."""
    faults = []
    for ch in range(channels):
        s = samples[ch::channels]
        if len(s) < RATE:
            return ["channel %d: only %d frames" % (ch, len(s))]
        for at in range(0, len(s) - BLOCK + 1, BLOCK):
            block = s[at:at + BLOCK]
            rms = math.sqrt(sum(x * x for x in block) / BLOCK)
            db = 20 * math.log10(rms * math.sqrt(2) / 32768) if rms else -200.0
            if abs(db - level) > 0.5:
                faults.append("channel %d: %.2f dBFS at frame %d" % (ch, db, at))
                break
        ups = [i for i in range(1, len(s)) if s[i - 1] < 0 <= s[i]]
        bad = [(a, b - a) for a, b in zip(ups, ups[1:]) if abs(b - a - 48) > 1]
        if bad:
            faults.append("channel %d: a period of %d samples at frame %d" % (ch, bad[0][1], bad[0][0]))
        if not ups or abs(ups[0]) > 48 or len(s) - ups[-1] > 49:
            faults.append("channel %d: the tone stops" % ch)
    return faults


class AlsaPrograms(testkit.KsimRunTest):
    # card, its tone's level on hw:0
    CARDS = [("test", -6.0), ("hdmi", -16.5), ("saker", -3.0), ("harrier", -6.0), ("harrier2", -56.0)]
    channel_prefix = "ksimalsa"

    def setUp(self):
        super().setUp()
        if not shutil.which("arecord"):
            self.skipTest("no arecord (alsa-utils)")

    def test_arecord_and_avfeed_record_each_cards_tone(self):
        for card, level in self.CARDS:
            with self.subTest(card=card):
                self.check_card(card, level)

    def check_card(self, card, level):
        script = [
            'arecord -l >"$DIR/list.txt" 2>&1',
            'arecord -q -D hw:0 -f S16_LE -c 2 -r 48000 -d 2 "$DIR/arecord.wav" >"$DIR/arecord.log" 2>&1',
            'echo arecord status $? >>"$DIR/arecord.log"',
            'sh "$WITH" "$DIR/ns" 37 "$AVFEED" -i alsa:hw:0 -v debug "shm://$CH" >"$DIR/avfeed.log" 2>&1 &',
            "pid=$!",
            '"$DUMP" "$CH" 3 "$DIR/avfeed.raw" >"$DIR/dump.txt" 2>&1',
            "kill -TERM $pid; wait $pid; echo avfeed status $? >>\"$DIR/avfeed.log\"",
        ]
        logs = self.run_script(card, script, {"AVFEED": AVFEED, "DUMP": DUMP}, ["arecord.log", "avfeed.log"])
        self.assertIn("card 0:", self.read("list.txt"))
        self.assertIn("arecord status 0", self.read("arecord.log"), logs)
        with wave.open(self.path("arecord.wav")) as w:
            self.assertEqual((2, 2, RATE), (w.getnchannels(), w.getsampwidth(), w.getframerate()))
            data = w.readframes(w.getnframes())
        self.assertEqual(2 * RATE * 4, len(data), "two seconds")
        self.assertEqual([], tone_faults(struct.unpack("<%dh" % (len(data) // 2), data), 2, level), "arecord")

        self.assertIn("avfeed status 0", self.read("avfeed.log"), logs)
        self.assertIn("audio 48000/2 ", self.read("dump.txt"), logs + self.read("dump.txt"))
        with open(self.path("avfeed.raw"), "rb") as f:
            data = f.read()
        self.assertEqual([], tone_faults(struct.unpack("<%dh" % (len(data) // 2), data), 2, level), "avfeed")

    def test_a_blocking_reader_waits_and_a_non_blocking_one_does_not(self):
        # alsa-lib opens the node non-blocking and clears the flag with
        # fcntl for a blocking stream, which the driver must see.
        script = [
            '"$CLIENT" hw:0 block nonblock seek >"$DIR/client.log" 2>&1',
            'echo client status $? >>"$DIR/client.log"',
            'arecord -N -q -D hw:0 -f S16_LE -c 2 -r 48000 -d 2 "$DIR/arecord.wav" >"$DIR/arecord.log" 2>&1',
            'echo arecord status $? >>"$DIR/arecord.log"',
            # Ten seconds of avfeed; the channel holds its first and last three.
            'sh "$WITH" "$DIR/ns" 37 "$AVFEED" -i alsa:hw:0 -vstd -v debug "shm://$CH" >"$DIR/avfeed.log" 2>&1 &',
            "pid=$!",
            '"$DUMP" "$CH" 3 "$DIR/first.raw" >"$DIR/dump.txt" 2>&1',
            "sleep 7",
            '"$DUMP" "$CH" 3 "$DIR/last.raw" >>"$DIR/dump.txt" 2>&1',
            "kill -TERM $pid; wait $pid; echo avfeed status $? >>\"$DIR/avfeed.log\"",
        ]
        logs = self.run_script("test", script, {"AVFEED": AVFEED, "DUMP": DUMP, "CLIENT": CLIENT},
                               ["client.log", "arecord.log", "avfeed.log"])
        client = self.read("client.log")
        for check in ("block", "nonblock", "seek"):
            self.assertIn("%s: ok" % check, client, logs)
        self.assertIn("client status 0", client, logs)

        self.assertIn("arecord status 0", self.read("arecord.log"), logs)
        with wave.open(self.path("arecord.wav")) as w:
            data = w.readframes(w.getnframes())
        self.assertEqual(2 * RATE * 4, len(data), "arecord -N: two seconds")
        self.assertEqual([], tone_faults(struct.unpack("<%dh" % (len(data) // 2), data), 2, -6.0), "arecord -N")

        avfeed = self.read("avfeed.log")
        self.assertIn("avfeed status 0", avfeed, logs)
        self.assertIn("Audio rate changed: 0 -> 48000", avfeed, logs)
        self.assertNotIn("reading frame", avfeed, "no read errors, no sleeps")
        dump = self.read("dump.txt")
        self.assertEqual(2, dump.count("audio 48000/2 "), logs + dump)
        for name in ("first.raw", "last.raw"):
            with open(self.path(name), "rb") as f:
                data = f.read()
            self.assertEqual([], tone_faults(struct.unpack("<%dh" % (len(data) // 2), data), 2, -6.0), name)


if __name__ == "__main__":
    unittest.main()
