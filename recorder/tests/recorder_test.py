"""The recorder program against real senders: the ffmpeg CLI streaming
MPEG-TS (H.264 with a key frame every second, AAC) on loopback."""

import bisect
import collections
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

import testkit

RECORDER = testkit.binary("recorder/recorder")
RAWPACKET_TOOL = testkit.binary("platform/ffext/rawpacket_tool")
GOP = 1.0


def sender_args(seconds, size="160x120", bitrate="200k"):
    return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
            "-f", "lavfi", "-i", "testsrc=size=%s:rate=25" % size,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-b:v", bitrate,
            "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
            "-c:a", "aac", "-b:a", "48k", "-f", "mpegts"]


def udp_sender(port, seconds, **kw):
    return sender_args(seconds, **kw) + ["udp://127.0.0.1:%d?pkt_size=1316" % port]


def http_sender(port, seconds):
    return sender_args(seconds) + ["-listen", "1", "http://127.0.0.1:%d" % port]


def recordings(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("VGA."))


def video_packets(path):
    """(pts seconds, is key) of every video packet of a file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,flags", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    packets = []
    for line in out.split():
        pts, flags = line.split(",")[:2]
        packets.append((float(pts), flags.startswith("K")))
    return packets


def packet_counts(path):
    """{codec_type: packets} of a file as ffprobe reads it."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "stream=codec_type,nb_read_packets", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    counts = {}
    for line in out.split():
        kind, _, n = line.partition(",")
        counts[kind] = int(n)
    return counts


ProbedPacket = collections.namedtuple("ProbedPacket", "kind dts pts key pos")


def probe_packets(path):
    """Every packet of a file in file order: codec type, dts and pts in
    seconds, key flag, byte position (None where the demuxer gives none)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type:packet=stream_index,"
                          "dts_time,pts_time,flags,pos", "-of", "json", path],
                         capture_output=True, text=True, check=True).stdout
    info = json.loads(out)
    kinds = {s["index"]: s["codec_type"] for s in info["streams"]}
    return [ProbedPacket(kinds[p["stream_index"]], float(p["dts_time"]), float(p["pts_time"]),
                         p["flags"].startswith("K"), int(p["pos"]) if "pos" in p else None)
            for p in info["packets"]]


def unread_bytes(port):
    """Bytes both ends of the one TCP connection to the port still queue
    (sent but not yet read), as ss shows them; None unless both ends are up."""
    out = subprocess.run(["ss", "-tnH", "state", "established", "( sport = :%d or dport = :%d )" % (port, port)],
                         capture_output=True, text=True, check=True).stdout
    ends = [line.split() for line in out.splitlines() if line.strip()]
    if len(ends) != 2:
        return None
    return sum(int(recv_q) + int(send_q) for recv_q, send_q, *_ in ends)


def format_tags(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags", "-of",
                          "default=noprint_wrappers=1", path], capture_output=True, text=True,
                         check=True).stdout
    tags = {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        tags[key.replace("TAG:", "").lower()] = value
    return tags


class Recording(testkit.TempDirTest):
    """One recorder run with a time limit, metadata, CMS data, a post-flight
    script and SIGUSR1, fed over UDP; the tests below look at what it left."""

    LIMIT = 2

    @classmethod
    def setUpClass(cls):
        base = Recording.__new__(Recording)
        testkit.TempDirTest.setUp(base)
        cls.base = base
        cls.tmp = base.tmp
        # No shell may ever see this folder name.
        cls.out = os.path.join(cls.tmp, "out $(touch pwned)")
        os.mkdir(cls.out)
        cls.board = os.path.join(cls.tmp, "board")
        cls.cms_source = os.path.join(cls.tmp, "cms.json")
        cls.cms = b'{"course": "Physics 101", "\xc3\xa9": 1}\n'
        with open(cls.cms_source, "wb") as f:
            f.write(cls.cms)
        cls.post_log = os.path.join(cls.tmp, "post.log")
        script = os.path.join(cls.tmp, "post.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\n{ echo "argc=$#"; for a in "$@"; do echo "[$a]"; done;'
                    ' ls -l /proc/$$/fd/ | grep -c socket:; } >> "%s"\n' % cls.post_log)
        os.chmod(script, 0o755)

        port = testkit.free_port(socket.SOCK_DGRAM)
        cls.rec = base.start([RECORDER, "--loglevel", "debug", "--output_dir", cls.out,
                              "--output_format", "mp4", "--max_output_time", str(cls.LIMIT),
                              "--metadata", "title=Lecture", "--metadata", "a=b=c",
                              "--cms_data", cls.cms_source, "--post_flight_script", script,
                              "--id", "ch1", "udp://127.0.0.1:%d" % port],
                             env={"SYSINFO_PROFILE": cls.board}, cwd=cls.tmp)
        time.sleep(0.5)
        sender = base.start(udp_sender(port, 9))
        # Markers: exactly the file being written has one, sampled all along,
        # like the board's stream count.
        cls.marker_samples = []
        cls.board_samples = set()
        deadline = time.monotonic() + 40
        reset_sent = False
        while sender.running() and time.monotonic() < deadline:
            files = recordings(cls.out)
            markers = os.listdir(os.path.join(cls.out, ".rec")) if os.path.isdir(
                os.path.join(cls.out, ".rec")) else []
            cls.marker_samples.append((files, markers))
            cls.board_samples.add(testkit.board_key(cls.board, "channels/ch1/recorder/streams"))
            if not reset_sent and len(files) >= 3:
                cls.rec.signal(signal.SIGUSR1)
                reset_sent = True
            time.sleep(0.1)
        sender.wait(30)
        cls.status = cls.rec.stop(signal.SIGTERM, timeout=15)
        cls.log = cls.rec.output()

    @classmethod
    def tearDownClass(cls):
        testkit.TempDirTest.tearDown(cls.base)

    def setUp(self):
        pass

    def tearDown(self):
        pass

    def test_sigterm_stops_with_status_0(self):
        self.assertEqual(self.status, 0, self.log[-3000:])
        self.assertIn("recording stopped by SIGTERM signal", self.log)

    def test_files_follow_the_time_limit_and_start_on_key_frames(self):
        names = recordings(self.out)
        self.assertGreaterEqual(len(names), 3, self.log[-3000:])
        for name in names:
            parts = name.split(".")
            self.assertEqual((parts[0], parts[2], parts[3]), ("VGA", "VGA", "mp4"))
            self.assertTrue(parts[1].isdigit())
        self.assertEqual(len(set(n.split(".")[1] for n in names)), len(names))
        # Every file opens on a key frame; those ended by the limit (not the
        # reset, not the last one) last longer than it by at most 1 s + a GOP.
        reset_at = self.log.index("recorder reset")
        limited = self.log[:reset_at].count("file reached time limit of 2")
        self.assertGreaterEqual(limited, 2)
        for name in names:
            packets = video_packets(os.path.join(self.out, name))
            self.assertTrue(packets and packets[0][1], name)
        for name in names[:limited]:
            packets = video_packets(os.path.join(self.out, name))
            length = packets[-1][0] - packets[0][0] + 0.04
            self.assertGreater(length, self.LIMIT, name)
            self.assertLessEqual(length, self.LIMIT + 1 + GOP + 0.1, name)

    def test_sigusr1_starts_a_new_file(self):
        self.assertIn("recorder reset\n", self.log)
        after = self.log[self.log.index("recorder reset"):]
        self.assertIn("closed,", after)

    def test_marker_exists_exactly_while_a_file_is_open(self):
        seen_open = 0
        for files, markers in self.marker_samples:
            for m in markers:
                self.assertTrue(m.endswith(".tmp"))
                # the marker's file is the newest one (or about to appear)
                self.assertTrue(not files or m[:-4] >= files[-1], (files, markers))
            self.assertLessEqual(len(markers), 1, markers)
            seen_open += bool(markers)
        self.assertGreater(seen_open, 10)
        self.assertEqual(os.listdir(os.path.join(self.out, ".rec")), [])

    def test_post_flight_gets_folder_and_name_without_shell(self):
        def runs_done():
            if not os.path.exists(self.post_log):
                return False
            with open(self.post_log) as f:
                return f.read().count("argc=2") == len(recordings(self.out))
        testkit.wait_for(runs_done, timeout=10, what="post-flight runs")
        with open(self.post_log) as f:
            runs = f.read().split("argc=")[1:]
        names = recordings(self.out)
        got = []
        for run in runs:
            lines = run.strip().split("\n")
            self.assertEqual(lines[0], "2")
            self.assertEqual(lines[1], "[%s]" % self.out)
            got.append(lines[2][1:-1])
            # the recorder's input socket is not inherited
            self.assertEqual(lines[3], "0", run)
        self.assertEqual(sorted(got), names)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "pwned")))

    def test_metadata_and_cms_data_land_with_each_file(self):
        self.assertFalse(os.path.exists(self.cms_source))
        for name in recordings(self.out):
            tags = format_tags(os.path.join(self.out, name))
            self.assertEqual(tags.get("title"), "Lecture", tags)
            cms = os.path.join(self.out, ".meta." + name, "CMS_DATA")
            with open(cms, "rb") as f:
                self.assertEqual(f.read(), self.cms)

    def test_stream_count_on_the_board_while_recording(self):
        self.assertIn("1/1", self.board_samples)
        self.assertIsNone(testkit.board_key(self.board, "channels/ch1/recorder/streams"))


class Recorder(testkit.TempDirTest):

    def recorder(self, *args, board=None):
        return self.start([RECORDER, "--loglevel", "debug"] + list(args),
                          env={"SYSINFO_PROFILE": board or self.path("board")}, cwd=self.tmp)

    def test_bad_options(self):
        cases = [
            (["--max_output_size", "G"], "Can't parse size limit 'G'", 1),
            (["--max_output_size", "abc"], "Can't parse size limit 'abc'", 1),
            (["--max_output_time", "x"], "Can't parse time limit 'x'", 1),
            (["--max_output_time", "-5"], "Can't parse time limit '-5'", 1),
            (["--file_prefix", "../up"], "Invalid file prefix '../up'", 1),
            (["--file_prefix", ".hidden"], "Invalid file prefix '.hidden'", 1),
            (["--output_extension", "a/b"], "Invalid output extension 'a/b'", 1),
            (["--output_format", "..mp4"], "Invalid output extension '..mp4'", 1),
            (["--Output_Dir", "x"], "Usage", 0),
            (["--help", "--max_output_time", "x"], "input connection timemout", 0),
        ]
        for args, text, status in cases:
            r = testkit.run([RECORDER] + args, cwd=self.tmp, timeout=30)
            self.assertEqual(r.returncode, status, (args, r.stdout, r.stderr))
            self.assertIn(text, r.stdout + r.stderr, args)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_size_limit_is_never_exceeded(self):
        port = testkit.free_port(socket.SOCK_DGRAM)
        limit = 150 * 1024
        rec = self.recorder("-output_dir", self.tmp, "--output_format", "mp4",
                            "--max_output_size", "150k", "udp://127.0.0.1:%d" % port)
        time.sleep(0.5)
        self.start(udp_sender(port, 7, bitrate="300k")).wait(30)
        self.assertEqual(rec.stop(timeout=15), 0)
        names = recordings(self.tmp)
        self.assertGreaterEqual(len(names), 2, rec.output()[-3000:])
        for name in names:
            self.assertLessEqual(os.path.getsize(self.path(name)), limit, name)
            self.assertTrue(video_packets(self.path(name))[0][1], name)
        self.assertIn("file reached size limit of %d" % limit, rec.output())

    def test_stream_count_follows_a_sender_that_stops_and_returns(self):
        port_a, port_b = testkit.free_port(), testkit.free_port()
        board = self.path("board")
        self.start(http_sender(port_a, 25))
        sender_b = self.start(http_sender(port_b, 3))
        time.sleep(0.5)
        rec = self.recorder("--output_dir", self.tmp, "--output_format", "mp4", "--id", "7",
                            "http://127.0.0.1:%d" % port_a, "http://127.0.0.1:%d" % port_b)

        def streams():
            return testkit.board_key(board, "channels/7/recorder/streams")

        testkit.wait_for(lambda: streams() == "2/2", timeout=20, what="2/2")
        sender_b.wait(20)
        testkit.wait_for(lambda: streams() == "1/2", timeout=15, what="1/2")
        self.start(http_sender(port_b, 20))
        testkit.wait_for(lambda: streams() == "2/2", timeout=15, what="2/2 again")
        log = rec.output()
        self.assertIn("input stream http://127.0.0.1:%d became dead" % port_b, log)
        self.assertEqual(log.count("became alive"), 3)

        # The dropped connection was closed when the input reopened.
        def sockets():
            fd_dir = "/proc/%d/fd" % rec.pid
            count = 0
            for fd in os.listdir(fd_dir):
                try:
                    count += os.readlink(os.path.join(fd_dir, fd)).startswith("socket:")
                except OSError:
                    pass
            return count
        testkit.wait_for(lambda: sockets() == 2, timeout=5, what="two sockets")
        # The returning input started a new file.
        testkit.wait_for(lambda: len(recordings(self.tmp)) >= 2, timeout=10, what="second file")
        self.assertEqual(rec.stop(timeout=15), 0)

    def test_sigterm_interrupts_blocking_open_and_read(self):
        # A TCP peer that accepts and never sends, and a UDP port nobody feeds.
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        self.addCleanup(server.close)
        peers = []
        threading.Thread(target=lambda: peers.append(server.accept()), daemon=True).start()
        rec = self.recorder("--output_dir", self.tmp, "--id", "x",
                            "http://127.0.0.1:%d" % server.getsockname()[1],
                            "udp://127.0.0.1:%d" % testkit.free_port(socket.SOCK_DGRAM))
        testkit.wait_for(lambda: peers, timeout=10, what="connection")
        self.addCleanup(peers[0][0].close)
        time.sleep(1)  # both inputs blocked in the kernel by now
        # The recording thread writes the count on its own round: waited for, not read once.
        testkit.wait_for(lambda: testkit.board_key(self.path("board"), "channels/x/recorder/streams") == "0/2",
                         timeout=10, what="0/2 on the board")
        started = time.monotonic()
        self.assertEqual(rec.stop(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("recording stopped by SIGTERM signal", rec.output())

    def tcp_recorder(self, out, *args):
        """A recorder reading MPEG-TS from a TCP connection the test holds:
        (the recorder, the test's end of the connection)."""
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(20)
        self.addCleanup(server.close)
        rec = self.recorder("--output_dir", out, *[str(a) for a in args],
                            "tcp://127.0.0.1:%d" % server.getsockname()[1])
        conn, _ = server.accept()
        self.addCleanup(conn.close)
        return rec, conn

    def test_sigterm_after_a_stream_writes_every_packet_received(self):
        # The last frame of each stream stays in the demuxer until the next one
        # starts; a stop must still get it into the file.
        ts = self.path("src.ts")
        subprocess.run([a for a in sender_args(4) if a != "-re"] + [ts], check=True, timeout=60)
        # A file opens on the first video key frame: audio before it is not recorded.
        sent = {"video": 0, "audio": 0}
        start = None
        for p in probe_packets(ts):
            if start is None and p.kind == "video" and p.key:
                start = p.dts
            if start is not None and p.dts >= start:
                sent[p.kind] += 1
        self.assertEqual(sent["video"], 100)
        # Over TCP nothing is lost under load, and the connection stays open
        # after the last byte: the stop ends the recording, not the stream.
        out = self.path("out")
        os.mkdir(out)
        rec, conn = self.tcp_recorder(out, "--output_format", "mp4")
        port = conn.getsockname()[1]
        with open(ts, "rb") as f:
            conn.sendall(f.read())
        testkit.wait_for(lambda: unread_bytes(port) == 0, timeout=30, what="the recorder reading every byte sent")
        self.assertEqual(rec.stop(timeout=15), 0)
        names = recordings(out)
        self.assertEqual(len(names), 1, rec.output()[-3000:])
        self.assertEqual(packet_counts(os.path.join(out, names[0])), sent, rec.output()[-3000:])

    def assertFilesHold(self, out, names, source, log):
        """The files, in order, hold every video frame of the source (its
        probe_packets) from its first key frame on, each file opening on a key
        frame, and all its audio but packets older than the key frame that
        opened the next file, queued behind it."""
        video = [p for p in source if p.kind == "video"]
        audio = sorted(p.pts for p in source if p.kind == "audio")
        taken = 0  # video frames of the source in the files so far
        files = []  # per file: source time of its first key frame, of its last audio
        kept = set()
        for name in names:
            packets = probe_packets(os.path.join(out, name))
            frames = [p for p in packets if p.kind == "video"]
            self.assertTrue(frames and frames[0].key, name)
            self.assertLess(taken, len(video), name)
            self.assertTrue(video[taken].key, name)
            # File times onto the source's: the first frame is the source's next one.
            shift = video[taken].pts - frames[0].pts
            expected = [p.pts for p in video[taken:taken + len(frames)]]
            self.assertEqual(len(frames), len(expected), name)
            for got, want in zip(frames, expected):
                self.assertAlmostEqual(got.pts + shift, want, delta=0.002, msg=name)
            taken += len(frames)
            last = None
            for p in packets:
                if p.kind != "audio":
                    continue
                t = p.pts + shift
                i = bisect.bisect_left(audio, t)
                j = min((k for k in (i - 1, i) if 0 <= k < len(audio)), key=lambda k: abs(audio[k] - t))
                self.assertLess(abs(audio[j] - t), 0.002, (name, t))
                self.assertNotIn(j, kept, (name, t))
                kept.add(j)
                last = t if last is None else max(last, t)
            opened = video[taken - len(frames)].pts
            files.append((opened, opened if last is None else last))
        self.assertEqual(taken, len(video), "video frames missing at the end\n" + log)
        # Only audio older than the key frame that opened the next
        # file, queued behind it, may be missing. The demuxer may round
        # audio of a key frame's time a 90 kHz tick before it.
        rounding = 0.0001
        missing = [t for j, t in enumerate(audio) if j not in kept and t >= files[0][0] + rounding]
        for t in missing:
            self.assertTrue(any(files[i - 1][1] < t < files[i][0] + rounding for i in range(1, len(files))),
                            "audio at %.3f s missing, files start at %s\n%s"
                            % (t, [round(f[0], 3) for f in files], log))

    def test_sigterm_after_a_paced_rotating_stream_keeps_what_was_sent(self):
        # At a file change the audio queued behind the new file's key frame
        # but older than it is dropped; the recorder must keep pace with the
        # sender all the same, or a stop soon after the last byte loses the
        # part of the stream it had not read yet. A mux delay of 1 s lets the
        # audio trail the video by up to half a second, a dozen packets and
        # more at a key frame.
        seconds, limit = 13, 4
        ts = self.path("src.ts")
        subprocess.run([a for a in sender_args(seconds) if a != "-re"] + ["-muxdelay", "1", ts], check=True,
                       timeout=60)
        source = probe_packets(ts)
        video = [p for p in source if p.kind == "video"]
        self.assertEqual(len(video), seconds * 25)
        with open(ts, "rb") as f:
            data = f.read()
        # The file is sent at its rate: at each video frame's time, the bytes before it.
        schedule = [(p.dts - video[0].dts, p.pos) for p in video if p.pos is not None]
        schedule.append((schedule[-1][0] + 0.04, len(data)))

        runs = []
        for fmt, ext in [("mpegts", "ts"), ("mp4", "mp4"), ("matroska", "mkv")]:
            out = self.path(ext)
            os.mkdir(out)
            rec, conn = self.tcp_recorder(out, "--output_format", fmt, "--output_extension", ext,
                                          "--max_output_time", limit)
            runs.append((fmt, out, rec, conn))
        began, done = time.monotonic(), 0
        for at, pos in schedule:
            delay = began + at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if pos > done:
                for *_, conn in runs:
                    conn.sendall(data[done:pos])
                done = pos
        # The connections stay open: the stop ends the recording, not the stream.
        time.sleep(1)
        for _, _, rec, _ in runs:
            rec.signal(signal.SIGTERM)

        for fmt, out, rec, _ in runs:
            with self.subTest(fmt):
                self.assertEqual(rec.wait(15), 0)
                log = rec.output()[-3000:]
                names = recordings(out)
                self.assertEqual(len(names), 3, log)
                self.assertFilesHold(out, names, source, log)

    def test_a_restarted_encoder_ends_the_recording_at_its_first_packet(self):
        # An encoder killed and started again on the same port: its times
        # begin anew, far below those of the files already written. The byte
        # stream is the one a UDP socket would hand the demuxer, on a TCP
        # connection, which drops nothing under load.
        first, again = self.path("first.ts"), self.path("again.ts")
        subprocess.run([a for a in sender_args(5) if a != "-re"] + ["-output_ts_offset", "10", first],
                       check=True, timeout=60)
        subprocess.run([a for a in sender_args(3) if a != "-re"] + [again], check=True, timeout=60)
        source, restart = probe_packets(first), probe_packets(again)
        with open(first, "rb") as f:
            data = f.read()
        with open(again, "rb") as f:
            data += f.read()
        # The jump: from the last time of a stream to the restart's first packet.
        jump = restart[0]
        before = [p for p in source if p.kind == jump.kind][-1]
        refused = "jumps back from dts %d to %d (us)" % (round(before.dts * 1e6), round(jump.dts * 1e6))

        runs = []
        for fmt, ext in [("mpegts", "ts"), ("mp4", "mp4"), ("matroska", "mkv")]:
            for continuous in ("off", "on"):
                name = "%s-%s" % (ext, continuous)
                out = self.path(name)
                os.mkdir(out)
                rec, conn = self.tcp_recorder(out, "--output_format", fmt, "--output_extension", ext,
                                              "--max_output_time", 1, "--cont-ts", continuous, "--id", name)
                try:
                    conn.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # it stops reading at the jump; what it did not read is the restart's
                runs.append((name, out, rec))
        for name, out, rec in runs:
            with self.subTest(name):
                # The connection stays open: only the jump can end the recording.
                self.assertEqual(rec.wait(30), 2, rec.output()[-3000:])
                log = rec.output()
                self.assertIn(refused, log, log[-3000:])
                self.assertIn("recording stopped due to error 'packet times jump backwards'", log)
                names = recordings(out)
                self.assertGreaterEqual(len(names), 2, log[-3000:])
                self.assertFilesHold(out, names, source, log[-3000:])
                self.assertIsNone(testkit.board_key(self.path("board"), "channels/%s/recorder/streams" % name))

    def test_rawpacket_input_is_recorded_without_probing(self):
        ts = self.path("src.ts")
        raw = self.path("src.rawpacket")
        args = [a for a in sender_args(3) if a != "-re"] + [ts]
        subprocess.run(args, check=True, timeout=60)
        subprocess.run([RAWPACKET_TOOL, "mux", ts, raw], check=True, timeout=60,
                       capture_output=True)
        out = self.path("out")
        os.mkdir(out)
        rec = self.recorder("--output_dir", out, "--output_format", "matroska",
                            "--output_extension", "mkv", raw)
        status = rec.wait(30)
        log = rec.output()
        self.assertEqual(status, 0, log[-3000:])
        self.assertIn("%s: rawpacket input, not probed" % raw, log)
        self.assertIn("%s is not streamed and won't be reopened" % raw, log)
        self.assertIn("no alive streams - exiting", log)
        self.assertIn("recording stopped\n", log)
        names = recordings(out)
        self.assertEqual(len(names), 1)
        packets = video_packets(os.path.join(out, names[0]))
        self.assertTrue(packets[0][1])
        self.assertGreater(packets[-1][0], 2.5)
        # The origin is the wall-clock start the rawpacket stream carries.
        origin = int(format_tags(os.path.join(out, names[0]))["timeorigin"])
        self.assertGreater(origin, 10**15)

    def test_crash_dump_is_written_once(self):
        dump = self.path("crashdump")
        rec = self.recorder("--output_dir", self.tmp)
        rec.wait_output("recorder thread started")
        rec.signal(signal.SIGSEGV)
        self.assertEqual(rec.wait(10), 1)
        with open(dump, "rb") as f:
            first = f.read()
        self.assertTrue(first)
        self.assertEqual(stat.S_IMODE(os.stat(dump).st_mode), 0o644)
        rec = self.recorder("--output_dir", self.tmp)
        rec.wait_output("recorder thread started")
        rec.signal(signal.SIGSEGV)
        self.assertEqual(rec.wait(10), 1)
        with open(dump, "rb") as f:
            self.assertEqual(f.read(), first)


if __name__ == "__main__":
    testkit.main()
