"""Shared pieces of the recorder's program tests: source files made with the
ffmpeg CLI, hand-made "rawpacket" streams (any stream kind, any time origin,
any time, as a hostile sender could send them), FIFO feeds and ffprobe views
of what was recorded."""

import os
import shutil
import struct
import subprocess
import tempfile
import threading

import testkit

RECORDER = testkit.binary("recorder/recorder")
EXIT_RECORDING_ERROR = 2
INT64_MAX = 2**63 - 1
INT64_MIN = -2**63

VIDEO, AUDIO, DATA = 0, 1, 2
KEY = 1


def _text(s):
    b = s.encode()
    return struct.pack("<H", len(b)) + b


def rawpacket_stream(media, codec, time_base, width=0, height=0, pix_fmt="", sample_rate=0,
                     channels=0, sample_fmt=""):
    """One stream record (without its size)."""
    fmt = pix_fmt if media == VIDEO else sample_fmt
    record = struct.pack("<I", media) + _text(codec)
    record += struct.pack("<IIIqIIII", 0, time_base[0], time_base[1], 0, width, height, 1, 1)
    record += _text(fmt)
    record += struct.pack("<IIQII", sample_rate, channels, 0, 0, 0)
    record += struct.pack("<IIII", 25, 1, 25, 1)          # average and real frame rates
    record += struct.pack("<iiIII", -99, -99, 0, 0, 0)  # profile, level, range, field order, no extradata
    return record


def mjpeg_video(time_base=(1, 1000000)):
    return rawpacket_stream(VIDEO, "mjpeg", time_base, width=64, height=48, pix_fmt="yuvj420p")


def pcm_audio(time_base=(1, 48000)):
    return rawpacket_stream(AUDIO, "pcm_s16le", time_base, sample_rate=48000, channels=1, sample_fmt="s16")


def data_stream(time_base=(1, 1000000)):
    return rawpacket_stream(DATA, "bin_data", time_base)


def rawpacket_packet(index, pts, dts, payload, flags=0, duration=0):
    return (b"RPKT" + struct.pack("<IIIqqq", index, flags, len(payload), pts, dts, duration) + payload)


def write_rawpacket(path, streams, packets, origin):
    """streams: records from rawpacket_stream(); packets: bytes from rawpacket_packet()."""
    with open(path, "wb") as f:
        f.write(b"MVRAWPKT" + struct.pack("<IIq", 1, len(streams), origin))
        for record in streams:
            f.write(struct.pack("<I", len(record)) + record)
        for p in packets:
            f.write(p)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"] + list(args),
                   check=True, timeout=60)


def recordings(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("VGA."))


def markers(folder):
    rec = os.path.join(folder, ".rec")
    return sorted(os.listdir(rec)) if os.path.isdir(rec) else []


def packet_counts(path):
    """{codec_type: packets} of a file as ffprobe reads it, or None when it cannot."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                        "stream=codec_type,nb_read_packets", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return None
    counts = {}
    for line in r.stdout.split():
        kind, _, n = line.partition(",")
        counts[kind] = int(n) if n.isdigit() else 0
    return counts


def first_video_key(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                          "-show_entries", "packet=flags", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=60).stdout
    return out.strip().startswith("K")


class Sources:
    """Inputs made once per test script, in a folder of their own: a JPEG
    frame for rawpacket video, a 3 s mp4 (length-prefixed H.264 with a key
    frame every second, AAC) and the same streams as MPEG-TS."""

    folder = None

    @classmethod
    def make(cls, *kinds):
        cls.folder = tempfile.mkdtemp(prefix="morvane-recorder-src-")
        if "jpeg" in kinds:
            path = os.path.join(cls.folder, "frame.jpg")
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "1", "-c:v", "mjpeg",
                   "-f", "mjpeg", path)
            with open(path, "rb") as f:
                cls.jpeg = f.read()
        cls.mp4 = os.path.join(cls.folder, "src.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
               "-b:v", "2M", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-c:a", "aac", cls.mp4)
        if "ts" in kinds:
            cls.ts = os.path.join(cls.folder, "src.ts")
            ffmpeg("-i", cls.mp4, "-c", "copy", "-f", "mpegts", cls.ts)

    @classmethod
    def remove(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)


class FifoFeed:
    """Writes a file into a FIFO the recorder reads: a first part, then the
    rest once release() is called."""

    def __init__(self, fifo, source, first_fraction):
        with open(source, "rb") as f:
            data = f.read()
        cut = int(len(data) * first_fraction)
        self.parts = [data[:cut], data[cut:]]
        self.released = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(fifo,), daemon=True)
        self.thread.start()

    def _run(self, fifo):
        try:
            with open(fifo, "wb") as f:
                f.write(self.parts[0])
                f.flush()
                self.released.wait(30)
                f.write(self.parts[1])
        except BrokenPipeError:
            pass

    def release(self):
        self.released.set()
        self.thread.join(30)


class RecorderTest(testkit.TempDirTest):
    """Runs the recorder in the test's folder."""

    def recorder(self, *args, cwd=None):
        return self.start([RECORDER, "--loglevel", "debug"] + [str(a) for a in args], cwd=cwd or self.tmp)

    def folder(self, name):
        path = self.path(name)
        os.mkdir(path)
        return path

    def fifo(self, name):
        path = self.path(name)
        os.mkfifo(path)
        return path

    def record_file(self, source, out, fmt="matroska", ext="mkv", timeout=30):
        rec = self.recorder("--output_dir", out, "--output_format", fmt, "--output_extension", ext, source)
        status = rec.wait(timeout)
        return status, rec.output()
