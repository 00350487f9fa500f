"""Files of a rotating recording as players read them: every stream of every
file starts at 0 or later and each file lasts as long as what it holds, in
the containers the appliance records to. The input is MPEG-TS as the ffmpeg
CLI sends it, whose audio reaches the demuxer later than the video around it."""

import json
import os
import shutil
import subprocess
import tempfile

import testkit
from recorder_fixtures import RecorderTest, ffmpeg, recordings

SECONDS = 8
GOP = 1.0
FRAME = 1 / 25
LIMIT = 1


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                        "format=duration:stream=index,codec_type,start_time:packet=stream_index,pts_time",
                        "-of", "json", path], capture_output=True, text=True, timeout=60, check=True)
    return json.loads(r.stdout)


class Rotation(RecorderTest):

    @classmethod
    def setUpClass(cls):
        cls.src_dir = tempfile.mkdtemp(prefix="morvane-recorder-src-")
        cls.ts = os.path.join(cls.src_dir, "src.ts")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000", "-t", str(SECONDS), "-c:v", "libx264", "-preset",
               "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-c:a", "aac", "-b:a", "48k",
               "-f", "mpegts", cls.ts)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.src_dir, ignore_errors=True)

    def test_every_file_starts_at_zero_and_lasts_what_it_holds(self):
        for fmt, ext in [("mpegts", "ts"), ("mp4", "mp4"), ("matroska", "mkv")]:
            with self.subTest(fmt):
                out = self.folder(ext)
                rec = self.recorder("--output_dir", out, "--output_format", fmt, "--output_extension", ext,
                                    "--max_output_time", LIMIT, self.ts)
                status = rec.wait(60)
                log = rec.output()
                self.assertEqual(status, 0, log[-3000:])
                self.assertEqual([l for l in log.splitlines() if "negative timestamp" in l], [])
                names = recordings(out)
                self.assertGreaterEqual(len(names), 3, log[-3000:])
                video_packets = 0
                for i, name in enumerate(names):
                    info = probe(os.path.join(out, name))
                    kinds = {s["index"]: s["codec_type"] for s in info["streams"]}
                    self.assertEqual(sorted(kinds.values()), ["audio", "video"], name)
                    first, last = {}, {}
                    for p in info["packets"]:
                        if p.get("pts_time") is None:
                            continue
                        kind, t = kinds[p["stream_index"]], float(p["pts_time"])
                        first[kind] = min(first.get(kind, t), t)
                        last[kind] = max(last.get(kind, t), t)
                        video_packets += kind == "video"
                    self.assertEqual(first["video"], 0.0, name)
                    # Audio starts with the video, not before it and not
                    # wrapped round to the end of the timestamp range.
                    self.assertGreaterEqual(first["audio"], 0.0, name)
                    self.assertLess(first["audio"], 0.5, name)
                    for s in info["streams"]:
                        self.assertGreaterEqual(float(s["start_time"]), 0.0, (name, s))
                    span = max(last.values()) + 0.05
                    duration = float(info["format"]["duration"])
                    self.assertGreaterEqual(duration, last["video"], name)
                    self.assertLessEqual(duration, span + 0.1, name)
                    # A file changes once it spans more than the limit in
                    # whole seconds of packet time, at the next key frame.
                    self.assertLessEqual(duration, LIMIT + 1 + GOP + FRAME + 0.001, name)
                    if i < len(names) - 1:
                        self.assertGreaterEqual(duration, LIMIT + 1 - 0.001, name)
                # Files change at key frames: every video frame is in one of them.
                self.assertEqual(video_packets, SECONDS * 25)


if __name__ == "__main__":
    testkit.main()
