"""The recorder when an input's times break: live ffmpeg encoders sending
MPEG-TS over UDP on loopback (H.264 with a key frame every second, AAC)
restarted behind or ahead of their own times, a pause in the network, a
stream that appears, and files read faster than real time. Each encoder
also writes what it sends into a file (the tee muxer), so every packet the
recorder wrote can be compared with one sent."""

import bisect
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

import testkit

RECORDER = testkit.binary("recorder/recorder")
WRAP = 2**33  # the MPEG-TS clock's wrap, in its 90 kHz ticks
CONTAINERS = [("mpegts", "ts"), ("mp4", "mp4"), ("matroska", "mkv")]
LEAP = re.compile(r"(\S+): the time of stream (\d+) jumps forward from dts (\d+) to (\d+) \(1/90000\)")


def encoder_args(seconds, offset=0, audio=True, pace=True):
    args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"] + (["-re"] if pace else [])
    args += ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25"]
    if audio:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    args += ["-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "200k",
             "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-map", "0:v"]
    if audio:
        args += ["-c:a", "aac", "-b:a", "48k", "-map", "1:a"]
    if offset:
        args += ["-output_ts_offset", "%.6f" % offset]
    return args


def encoder(ports, copy, seconds, **kw):
    """An encoder sending to every port, and the same packets into `copy`."""
    slaves = ["[f=mpegts]udp://127.0.0.1:%d?pkt_size=1316" % p for p in ports] + ["[f=mpegts]" + copy]
    return encoder_args(seconds, **kw) + ["-f", "tee", "|".join(slaves)]


def probe(path):
    """Every packet of a file in file order: dicts of kind, dts (the
    container's units), dts and pts in seconds, key flag."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=index,codec_type:packet=stream_index,dts,dts_time,pts_time,flags",
                          "-of", "json", path], capture_output=True, text=True, check=True).stdout
    info = json.loads(out)
    kinds = {s["index"]: s["codec_type"] for s in info["streams"]}
    return [dict(kind=kinds[p["stream_index"]], index=p["stream_index"], dts=int(p["dts"]),
                 t=float(p["pts_time"]), key=p["flags"].startswith("K")) for p in info.get("packets", [])]


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return float(out.strip())


def recordings(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("VGA."))


class Relay:
    """Forwards UDP datagrams from one port to another; pause() drops them
    for a while, as a network that stops carrying them."""

    def __init__(self, listen, targets):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", listen))
        self.sock.settimeout(0.2)
        self.targets = [("127.0.0.1", t) for t in targets]
        self.dropping = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        while not self.done.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not self.dropping.is_set():
                for target in self.targets:
                    out.sendto(data, target)
        out.close()

    def close(self):
        self.done.set()
        self.thread.join(5)
        self.sock.close()


class Leaps(testkit.TempDirTest):

    def recorder(self, out, fmt, ext, url, *args):
        os.makedirs(out, exist_ok=True)
        return self.start([RECORDER, "--loglevel", "debug", "--output_dir", out, "--output_format", fmt,
                           "--output_extension", ext] + [str(a) for a in args] + [url], cwd=self.tmp)

    def match(self, name, packets, shift, sent):
        """Sent packets' indexes in `sent` (sorted times) of the file's
        packets moved by shift; each one sent, none twice."""
        found = []
        for p in packets:
            t = p["t"] + shift
            i = bisect.bisect_left(sent, t)
            j = min((k for k in (i - 1, i) if 0 <= k < len(sent)), key=lambda k: abs(sent[k] - t))
            self.assertLess(abs(sent[j] - t), 0.002, "%s: a packet at %.3f s was not sent" % (name, t))
            self.assertNotIn(j, found, (name, t))
            found.append(j)
        return found

    def assertFilesHold(self, out, sent, log, pause=None, last_held=False):
        """The files of `out`, in order, hold every video frame sent (probe()
        of what the encoders sent, one timeline) from the first file's first
        key frame to the last, each file opening on a key frame, and every
        sent audio packet from the first file that could hold audio on, but
        those older than the key frame that opened a file, queued behind it.
        pause: the seconds a network pause took from the middle of one file,
        in one stretch. last_held: the last frame sent may be missing (the
        demuxer hands it out only once the next frame starts, after the
        restart's first packet of another stream that ended the recording).
        Every file lasts what its packets span."""
        video = [p for p in sent if p["kind"] == "video"]
        times = [p["t"] for p in video]
        audio = sorted(p["t"] for p in sent if p["kind"] == "audio")
        names = recordings(out)
        self.assertTrue(names, log)
        probed = [probe(os.path.join(out, n)) for n in names]
        frames_of = [[p for p in packets if p["kind"] == "video"] for packets in probed]
        # The last file ends with the last frame sent; the first opens on the
        # key frame the recorder saw first.
        taken = set()
        files = []  # per file: sent time of its first key frame, of its last audio, holds audio
        kept = set()
        end = len(video)
        total = sum(len(frames) for frames in frames_of)
        if last_held and pause is None and not video[end - total]["key"]:
            end -= 1
        for name, packets, frames in reversed(list(zip(names, probed, frames_of))):
            self.assertTrue(frames and frames[0]["key"], name)
            shift = times[end - 1] - frames[-1]["t"]
            got = self.match(name, frames, shift, times)
            if pause is None:
                self.assertEqual(got, list(range(end - len(frames), end)), "%s: frames missing\n%s" % (name, log))
            else:
                holes = [(b - a - 1) * 0.04 for a, b in zip(got, got[1:]) if b != a + 1]
                self.assertEqual(len(holes), 1, "%s: frames missing apart from one stretch: %s\n%s" %
                                 (name, holes, log))
                self.assertAlmostEqual(holes[0], pause, delta=1.5, msg=name)
                self.assertEqual(got[-1], end - 1, name)
            self.assertEqual([video[j]["key"] for j in got], [p["key"] for p in frames], name)
            end = got[0]
            found = self.match(name, [p for p in packets if p["kind"] == "audio"], shift, audio)
            kept.update(found)
            opened = times[got[0]]
            files.insert(0, (opened, max(audio[j] for j in found) if found else opened, bool(found)))
            # The file lasts what its packets span, no more (a frame, for the last one's duration).
            self.assertLess(duration(os.path.join(out, name)), frames[-1]["t"] - frames[0]["t"] + 0.5, name)
        self.assertTrue(video[end]["key"])
        if audio:
            for start, _, holds in files:
                if start > audio[0]:
                    self.assertTrue(holds, "the file from %.3f s has no audio\n%s" % (start, log))
        # Audio sent before a file could take it went nowhere.
        rounding = 0.0001
        begin = min(audio[j] for j in kept) if kept else float("inf")
        for j, t in enumerate(audio):
            if j in kept or t < begin + rounding:
                continue
            self.assertTrue(any(files[i - 1][1] < t < files[i][0] + rounding for i in range(1, len(files))) or
                            (pause is not None and times[0] <= t),
                            "audio at %.3f s missing, files start at %s\n%s"
                            % (t, [round(f[0], 3) for f in files], log))
        return files

    def ended(self, rec, timeout=30):
        """The status of a recorder that ends by itself, None if it did not."""
        try:
            return rec.wait(timeout)
        except subprocess.TimeoutExpired:
            rec.stop(signal.SIGTERM, timeout=15)
            return None

    def udp_port(self):
        return testkit.free_port(socket.SOCK_DGRAM)

    def test_restarts_that_jump_end_the_recording_at_their_first_packet(self):
        # Came in more than a minute into the stream, the demuxer takes the
        # restart's times from 0 for a wrap of its 33-bit clock and adds 2^33
        # ticks: about 26.5 h ahead. Or the encoder restarts an hour ahead.
        cases = [("late, video and audio", 70, 0, True, WRAP),
                 ("late, video only", 70, 0, False, WRAP),
                 ("3600 s ahead", 0, 3600, True, 0)]
        runs = []
        for n, (name, first, again, audio, added) in enumerate(cases):
            ports = [self.udp_port() for _ in CONTAINERS]
            copies = [self.path("case%d-%d.ts" % (n, k)) for k in (1, 2)]
            runs.append(dict(name=name, slug="case%d" % n, again=again, audio=audio, added=added, ports=ports,
                             copies=copies, encoder=self.start(encoder(ports, copies[0], 5, offset=first,
                                                                       audio=audio))))
        time.sleep(1.5)
        for run in runs:
            run["recorders"] = []
            for (fmt, ext), port in zip(CONTAINERS, run["ports"]):
                out = self.path("%s.%s" % (run["slug"], ext))
                url = "udp://127.0.0.1:%d" % port
                run["recorders"].append((fmt, out, url, self.recorder(out, fmt, ext, url)))
        for run in runs:
            self.assertEqual(run["encoder"].wait(30), 0)
        for run in runs:
            run["restart"] = self.start(encoder(run["ports"], run["copies"][1], 4, offset=run["again"],
                                                audio=run["audio"]))
        for run in runs:
            run["ended"] = [(fmt, out, url, self.ended(rec), rec.output()) for fmt, out, url, rec in run["recorders"]]
        for run in runs:
            self.assertEqual(run["restart"].wait(30), 0)
            sent, restart = probe(run["copies"][0]), probe(run["copies"][1])
            for fmt, out, url, status, log in run["ended"]:
                with self.subTest(run["name"] + ", " + fmt):
                    self.assertEqual(status, 2, log[-3000:])
                    self.assertTrue("recording stopped due to error 'packet times jump forward'" in log, log[-3000:])
                    # Both times as the demuxer gave them: one sent before, one
                    # of the restart (moved by the demuxer).
                    leap = LEAP.search(log)
                    self.assertIsNotNone(leap, log[-3000:])
                    self.assertEqual(leap.group(1), url)
                    index = int(leap.group(2))
                    self.assertIn(int(leap.group(3)), {p["dts"] for p in sent if p["index"] == index})
                    self.assertIn(int(leap.group(4)), {p["dts"] + run["added"] for p in restart if p["index"] == index})
                    self.assertEqual(len(recordings(out)), 1)
                    kind = next(p["kind"] for p in sent if p["index"] == index)
                    self.assertFilesHold(out, sent, log[-3000:], last_held=kind != "video")

    def test_a_pause_in_the_network_with_the_clock_running_on_is_recorded_on(self):
        relay_port = self.udp_port()
        ports = [self.udp_port() for _ in CONTAINERS]
        relay = Relay(relay_port, ports)
        self.addCleanup(relay.close)
        recorders = [(fmt, self.path(ext), self.recorder(self.path(ext), fmt, ext, "udp://127.0.0.1:%d" % port))
                     for (fmt, ext), port in zip(CONTAINERS, ports)]
        time.sleep(0.5)
        copy = self.path("sent.ts")
        enc = self.start(encoder([relay_port], copy, 22))
        time.sleep(4)
        relay.dropping.set()
        time.sleep(15)
        relay.dropping.clear()
        self.assertEqual(enc.wait(30), 0)
        time.sleep(1)
        sent = probe(copy)
        for fmt, out, rec in recorders:
            with self.subTest(fmt):
                self.assertEqual(rec.stop(signal.SIGTERM, timeout=15), 0)
                log = rec.output()
                self.assertFalse("jumps" in log, log[-3000:])
                self.assertEqual(len(recordings(out)), 1, log[-3000:])
                self.assertFilesHold(out, sent, log[-3000:], pause=15)

    def test_files_read_faster_than_real_time(self):
        # A steady file goes whole into its files; a restart in a file read
        # as fast as it goes is still one.
        late, again = self.path("late.ts"), self.path("again.ts")
        subprocess.run(encoder_args(20, offset=70, pace=False) + ["-f", "mpegts", late], check=True, timeout=60)
        subprocess.run(encoder_args(3, pace=False) + ["-f", "mpegts", again], check=True, timeout=60)
        both = self.path("late-again.ts")
        with open(both, "wb") as f:
            for part in (late, again):
                with open(part, "rb") as src:
                    f.write(src.read())
        # The real wrap of the 33-bit clock, 5 s into a file: the reader
        # turns it into a steady step.
        wrapping = self.path("wrapping.ts")
        subprocess.run(encoder_args(12, offset=WRAP / 90000 - 5, pace=False) + ["-f", "mpegts", wrapping],
                       check=True, timeout=60)
        sent, restart = probe(late), probe(again)
        for fmt, ext in CONTAINERS:
            for name, source, files in [("steady", late, 5), ("wrapping", wrapping, 3)]:
                with self.subTest(fmt + ", " + name):
                    out = self.path("out-%s.%s" % (name, ext))
                    rec = self.recorder(out, fmt, ext, source, "--max_output_time", 3)
                    self.assertEqual(rec.wait(60), 0)
                    log = rec.output()
                    self.assertTrue("no alive streams - exiting" in log, log[-3000:])
                    self.assertFalse("jumps" in log, log[-3000:])
                    self.assertEqual(len(recordings(out)), files, log[-3000:])
                    self.assertFilesHold(out, probe(source), log[-3000:])
            with self.subTest(fmt + ", restarted"):
                out = self.path("restarted." + ext)
                rec = self.recorder(out, fmt, ext, both, "--max_output_time", 3)
                status = rec.wait(60)
                log = rec.output()
                self.assertEqual(status, 2, log[-3000:])
                leap = LEAP.search(log)
                self.assertIsNotNone(leap, log[-3000:])
                index = int(leap.group(2))
                self.assertEqual((leap.group(1), int(leap.group(3)), int(leap.group(4))),
                                 (both, [p["dts"] for p in sent if p["index"] == index][-1],
                                  [p["dts"] for p in restart if p["index"] == index][0] + WRAP))
                kind = next(p["kind"] for p in sent if p["index"] == index)
                self.assertFilesHold(out, sent, log[-3000:], last_held=kind != "video")

    def test_a_stream_that_appears_is_recorded_from_the_next_file(self):
        # Video only, then an encoder with video and audio that carries on
        # the times: its step matches the wall time that passed.
        ports = [self.udp_port() for _ in CONTAINERS]
        recorders = [(fmt, self.path(ext), self.recorder(self.path(ext), fmt, ext, "udp://127.0.0.1:%d" % port,
                                                         "--max_output_time", 2))
                     for (fmt, ext), port in zip(CONTAINERS, ports)]
        time.sleep(0.5)
        copies = [self.path("video.ts"), self.path("both.ts")]
        began = time.monotonic()
        self.assertEqual(self.start(encoder(ports, copies[0], 4, audio=False)).wait(30), 0)
        self.assertEqual(self.start(encoder(ports, copies[1], 5, offset=time.monotonic() - began)).wait(30), 0)
        time.sleep(1)
        sent = probe(copies[0]) + probe(copies[1])
        for fmt, out, rec in recorders:
            with self.subTest(fmt):
                self.assertEqual(rec.stop(signal.SIGTERM, timeout=15), 0)
                log = rec.output()
                self.assertTrue("udp://127.0.0.1:%d: stream 1 (audio) appeared while recording" % ports[
                    [c[0] for c in CONTAINERS].index(fmt)] in log, log[-3000:])
                self.assertFalse("jumps" in log, log[-3000:])
                files = self.assertFilesHold(out, sent, log[-3000:])
                self.assertTrue(files[-1][2])


if __name__ == "__main__":
    testkit.main()
