"""The cards' sound through unmodified ALSA programs: inside tools/ksim-run
each card's first capture device, hw:0, is recorded by alsa-utils' arecord
and captured by avfeed ("-i alsa:hw:0") into a channel, and both recordings
hold the card's 1 kHz tone on both channels at the card's level from end to
end: every 10 ms at that level, every period of the tone 48 samples long.
Blocking readers (avfeed, an alsa-lib client) wait for their frames without
-EAGAIN while non-blocking ones (arecord -N) get it, and alsa-lib's rewind
and forward say how far they moved. Non-blocking readers sleep in poll until
a period is there (arecord -N reads twice a period), and a PCM reached
through a bind mount blocks as on its own path.
On the cards with HDMI and SDI inputs arecord records every device the card
lists, one after another: an analog input and a digital one whose source
shows a picture give their tone at their level, a digital input that never
had a source fails to open. Through an unplug an HDMI input keeps
recording, silence after the tone, and a new recording gets silence; an
SDI input's recording ends and a new one is refused.

Needs root and /dev/fuse (ksim-run); the tests skip without, or without
arecord (alsa-utils)."""

import math
import os
import re
import shutil
import sys
import struct
import unittest
import wave

import testkit

AVFEED = testkit.binary("avfeed/avfeed")
DUMP = testkit.binary("driver/merlin/merlin_audio_dump")
CLIENT = testkit.binary("driver/merlin/merlin_alsa_client")

RATE = 48000
BLOCK = RATE // 100
# Every 10 ms block's level (dBFS) against the one the input gives: the
# models' levels are exact, 16-bit rounding moves the quietest by 0.01 dB.
LEVEL_TOLERANCE = 0.05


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
            if abs(db - level) > LEVEL_TOLERANCE:
                faults.append("channel %d: %.2f dBFS at frame %d" % (ch, db, at))
                break
        ups = [i for i in range(1, len(s)) if s[i - 1] < 0 <= s[i]]
        bad = [(a, b - a) for a, b in zip(ups, ups[1:]) if abs(b - a - 48) > 1]
        if bad:
            faults.append("channel %d: a period of %d samples at frame %d" % (ch, bad[0][1], bad[0][0]))
        if not ups or abs(ups[0]) > 48 or len(s) - ups[-1] > 49:
            faults.append("channel %d: the tone stops" % ch)
    return faults


# Per card, every device arecord lists: its name and its tone's level, or
# None for a digital input without a source (the driver offers no format).
# The analog inputs' levels are their line source's (-70 dBFS) through the
# gains the driver programs at its default volumes: TLV320 full map 53.5 dB
# (lanner, kite), basic map 14 dB (harrier2, saker's Analog-B), saker's
# Analog-A 51 dB in the THAT5263 and 16 dB in its TLV320; saker's Analog-B
# and kite's mix two pins of the same source (+6.02 dB).
DEVICES = {
    "hdmi": [("analog-a", -16.5), ("analog-b", -16.5), ("hdmi-a-audio", -12.0), ("hdmi-b-audio", -14.0),
             ("sdi-a-audio", None), ("sdi-b-audio", None)],
    "sdi": [("analog-a", -16.5), ("analog-b", -16.5), ("hdmi-a-audio", None), ("hdmi-b-audio", None),
            ("sdi-a-audio", -16.0), ("sdi-b-audio", None)],
    "vga": [("analog-a", -16.5), ("analog-b", -16.5), ("hdmi-a-audio", None), ("hdmi-b-audio", None),
            ("sdi-a-audio", None), ("sdi-b-audio", None)],
    "saker": [("analog-a", -3.0), ("analog-b", -49.98), ("hdmi-a-audio", -11.0), ("hdmi-b-audio", -13.0),
              ("sdi-audio", -15.0)],
    "hdmi4k": [("hdmi4k-a-audio", -10.0), ("hdmi4k-b-audio", None), ("hdmi-a-audio", None),
               ("hdmi-b-audio", None), ("sdi4k-a-audio", None), ("sdi4k-b-audio", None), ("analog-a", -16.5),
               ("analog-b", -10.48)],
    # the VGA/DVI input's source is DVI: no sound on HDMI Audio
    "harrier2": [("analog", -56.0), ("hdmi-audio", None), ("sdi-audio", -9.0)],
}
NO_FORMAT = "Resource temporarily unavailable"
ARECORD = 'arecord -q -D hw:0,%d -f S16_LE -c 2 -r 48000 -d 1 "$DIR/%s" >"$DIR/%s.log" 2>&1; echo status $? >>"$DIR/%s.log"'


def samples_of(path):
    with wave.open(path) as w:
        params = (w.getnchannels(), w.getsampwidth(), w.getframerate())
        data = w.readframes(w.getnframes())
    return params, struct.unpack("<%dh" % (len(data) // 2), data)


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


    def test_a_non_blocking_reader_sleeps_in_poll_until_a_period_is_there(self):
        # arecord -N waits in snd_pcm_wait (at most 100 ms) after each short
        # read: with a shorter period it reads once when poll says a period
        # came and once more to get EAGAIN; a poll that is always ready
        # makes it spin on EAGAIN.
        if not shutil.which("strace"):
            self.skipTest("no strace")
        period = 2048
        script = [
            'strace -f -qq -e trace=ioctl -e signal=none -o "$DIR/trace" arecord -N -q -D hw:0 -f S16_LE -c 2 '
            '-r 48000 --period-size=%d -d 2 "$DIR/arecord.wav" >"$DIR/arecord.log" 2>&1' % period,
            'echo arecord status $? >>"$DIR/arecord.log"',
            '"$CLIENT" hw:0 poll >"$DIR/client.log" 2>&1',
            'echo client status $? >>"$DIR/client.log"',
        ]
        logs = self.run_script("test", script, {"CLIENT": CLIENT}, ["arecord.log", "client.log"])
        self.assertIn("arecord status 0", self.read("arecord.log"), logs)
        with wave.open(self.path("arecord.wav")) as w:
            data = w.readframes(w.getnframes())
        self.assertEqual(2 * RATE * 4, len(data), "arecord -N: two seconds")
        self.assertEqual([], tone_faults(struct.unpack("<%dh" % (len(data) // 2), data), 2, -6.0), "arecord -N")
        reads = self.read("trace").count("SNDRV_PCM_IOCTL_READI_FRAMES")
        periods = -(-2 * RATE // period)
        self.assertGreaterEqual(reads, periods, "strace names the reads")
        self.assertLessEqual(reads, 2 * periods + 4, "READI_FRAMES calls for %d periods" % periods)
        client = self.read("client.log")
        self.assertIn("poll: ok", client, logs)
        self.assertIn("client status 0", client, logs)

    def test_arecord_measures_an_overrun_from_when_it_came(self):
        # arecord stopped for longer than its buffer overruns; once it goes
        # on it prints the overrun's length from the status's trigger time,
        # which lies after the stop: no longer than the stop to its end.
        script = [
            'arecord -D hw:0 -f S16_LE -c 2 -r 48000 -d 2 "$DIR/arecord.wav" >"$DIR/arecord.log" 2>&1 &',
            'pid=$!',
            'sleep 0.5',
            'date +%s%N >"$DIR/times"',
            'kill -STOP $pid',
            'sleep 1.5',
            'kill -CONT $pid',
            'wait $pid',
            'echo arecord status $? >>"$DIR/arecord.log"',
            'date +%s%N >>"$DIR/times"',
        ]
        logs = self.run_script("test", script, {}, ["arecord.log"])
        log = self.read("arecord.log")
        self.assertIn("arecord status 0", log, logs)
        m = re.search(r"overrun!!! \(at least ([0-9.]+) ms long\)", log)
        self.assertIsNotNone(m, logs)
        stopped, ended = (int(t) for t in self.read("times").split())
        self.assertGreater(float(m.group(1)), 0, logs)
        self.assertLessEqual(float(m.group(1)), (ended - stopped) / 1e6, "not since the clock's start: " + logs)

    def test_a_pcm_reached_through_a_bind_mount_blocks(self):
        # The client runs in a chroot onto a bind of /: its descriptor names
        # the node by another path, as in a container.
        script = [
            'mkdir "$DIR/root" && mount --rbind / "$DIR/root"',
            'chroot "$DIR/root" "$CLIENT" hw:0 block >"$DIR/client.log" 2>&1',
            'echo client status $? >>"$DIR/client.log"',
        ]
        logs = self.run_script("test", script, {"CLIENT": CLIENT}, ["client.log"])
        client = self.read("client.log")
        self.assertIn("block: ok", client, logs)
        self.assertIn("client status 0", client, logs)

    def test_arecord_records_every_device_of_the_cards_with_digital_inputs(self):
        for card, devices in DEVICES.items():
            with self.subTest(card=card):
                self.check_devices(card, devices)

    def check_devices(self, card, devices):
        script = ['arecord -l >"$DIR/list.txt" 2>&1']
        script += [ARECORD % (n, name + ".wav", name, name) for n, (name, _) in enumerate(devices)]
        logs = self.run_script(card, script, {}, ["list.txt"] + [name + ".log" for name, _ in devices])
        listed = re_devices(self.read("list.txt"))
        self.assertEqual([name for name, _ in devices], listed, "the devices arecord lists")
        for n, (name, level) in enumerate(devices):
            with self.subTest(device="hw:0,%d" % n, input=name):
                log = self.read(name + ".log")
                if level is None:
                    self.assertIn(NO_FORMAT, log)
                    self.assertNotIn("status 0", log)
                    continue
                self.assertIn("status 0", log, logs)
                params, samples = samples_of(self.path(name + ".wav"))
                self.assertEqual((2, 2, RATE), params)
                self.assertEqual(2 * RATE, len(samples), "one second")
                self.assertEqual([], tone_faults(samples, 2, level))

    # Recordings through an unplug on the control socket: one running since
    # before it (the unplug comes once it has a second on file) and one
    # started after it. card, input, its device, its tone's level; whether
    # the running recording goes on (an HDMI input keeps its rate and gives
    # silence) and what a new one gets (silence, or None: no format).
    UNPLUGS = [
        ("hdmi", "hdmi-b", 3, -14.0, True, "silence"),
        # no silence formats on SDI: the stream stops, a new one is refused
        ("sdi", "sdi-a", 4, -16.0, False, None),
    ]

    def test_recordings_through_an_unplug(self):
        for case in self.UNPLUGS:
            with self.subTest(card=case[0], input=case[1]):
                self.check_unplug(*case)

    def check_unplug(self, card, name, device, level, goes_on, new):
        control = self.path(card + ".control")
        running, after = card + "-running", card + "-new"
        script = [
            'size() { stat -c %s "$1" 2>/dev/null || echo 0; }',
            'arecord -q -D hw:0,%d -f S16_LE -c 2 -r 48000 -d 5 "$DIR/%s.wav" >"$DIR/%s.log" 2>&1 &'
            % (device, running, running),
            "rec=$!",
            # the unplug once a second is on file, giving up after 20 s
            "n=0",
            'while [ "$(size "$DIR/%s.wav")" -lt %d ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n + 1)); done'
            % (running, 44 + RATE * 4),
            '"$PYTHON" -c "$SEND" "$CONTROL" "unplug %s %s" >"$DIR/send.log" 2>&1' % (card, name),
            'wait $rec; echo status $? >>"$DIR/%s.log"' % running,
            ARECORD % (device, after + ".wav", after, after),
        ]
        send = ("import socket, sys\n"
                "s = socket.socket(socket.AF_UNIX)\n"
                "s.connect(sys.argv[1])\n"
                "f = s.makefile('rw')\n"
                "f.write(sys.argv[2] + '\\n')\n"
                "f.flush()\n"
                "print(f.readline().strip())\n")
        logs = self.run_script(card, script, {"PYTHON": sys.executable, "SEND": send, "CONTROL": control},
                               [running + ".log", "send.log", after + ".log"], options=("--control", control))
        self.assertEqual("ok", self.read("send.log").strip(), logs)
        self.assertFalse(os.path.exists(control), "the socket goes with the daemon")

        log = self.read(running + ".log")
        params, samples = samples_of(self.path(running + ".wav"))
        self.assertEqual((2, 2, RATE), params)
        cut = tone_end(samples, 2)
        self.assertGreaterEqual(cut, RATE, "the tone until the unplug, a second in")
        self.assertEqual([], tone_faults(samples[:2 * cut], 2, level), "the tone before the unplug")
        if goes_on:
            self.assertIn("status 0", log, logs)
            self.assertEqual(2 * RATE * 5, len(samples), "every period of five seconds")
            self.assertGreaterEqual(5 * RATE - cut, RATE, "a second of silence at least after the unplug")
        else:
            self.assertIn("read error: File descriptor in bad state", log, logs)
            self.assertNotIn("status 0", log, logs)
            self.assertLess(len(samples) // 2 - cut, 24, "no silence: the recording ends")

        log = self.read(after + ".log")
        if new is None:
            self.assertIn(NO_FORMAT, log)
            self.assertNotIn("status 0", log)
            return
        self.assertIn("status 0", log, logs)
        params, samples = samples_of(self.path(after + ".wav"))
        self.assertEqual((2, 2, RATE), params)
        self.assertEqual(2 * RATE, len(samples), "one second")
        self.assertEqual(0, max(abs(x) for x in samples), "silence")


def tone_end(samples, channels):
    """The frame after the last one that is not silence."""
    for i in range(len(samples) - 1, -1, -1):
        if samples[i]:
            return i // channels + 1
    return 0


def re_devices(listing):
    """The input ids of arecord -l's devices of card 0, in order."""
    found = []
    for line in listing.splitlines():
        if line.startswith("card 0:") and ", device " in line:
            found.append(line.split(": ", 2)[2].split(" ")[0].split(".", 1)[1])
    return found


if __name__ == "__main__":
    unittest.main()
