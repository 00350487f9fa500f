#!/usr/bin/env python3
"""CPU of the recorder copying H.264 + AAC in MPEG-TS into mp4, side by side
with `ffmpeg -c copy` doing the same, rounds taken in turn on the same machine:

  file  the recorder and ffmpeg read a file input (as fast as they go);
  live  an ffmpeg sender streams the file in real time over UDP on loopback
        and the recorder or an ffmpeg receiver records it.

Figures are user + system CPU of the whole process, per minute of media.

    recorder_bench.py [--build DIR] [--seconds N] [--live-seconds N] [--runs N]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time


def cpu_of(proc):
    """(user, system) CPU seconds of a child once it ends; fails on a bad status."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit("%s failed with status %d" % (proc.args[0], proc.returncode))
    return usage.ru_utime, usage.ru_stime


def quiet(argv):
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


FFMPEG = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]


def file_round(kind, recorder, source, out):
    if kind == "recorder":
        argv = [recorder, "--loglevel", "warning", "--output_dir", out, "--output_format", "mp4", source]
    else:
        argv = FFMPEG + ["-i", source, "-map", "0", "-c", "copy", "-f", "mp4", os.path.join(out, "copy.mp4")]
    return cpu_of(quiet(argv))


def live_round(kind, recorder, source, out, seconds):
    url = "udp://127.0.0.1:%d" % free_udp_port()
    if kind == "recorder":
        receiver = quiet([recorder, "--loglevel", "warning", "--output_dir", out, "--output_format", "mp4", url])
    else:
        # Ends by itself 2 s after the last datagram.
        receiver = quiet(FFMPEG + ["-i", url + "?timeout=2000000", "-map", "0", "-c", "copy", "-f", "mp4",
                                   os.path.join(out, "copy.mp4")])
    time.sleep(0.5)
    subprocess.run(FFMPEG + ["-re", "-i", source, "-t", str(seconds), "-map", "0", "-c", "copy", "-f", "mpegts",
                             url + "?pkt_size=1316"], check=True)
    if kind == "recorder":
        time.sleep(1)
        receiver.send_signal(signal.SIGTERM)
    return cpu_of(receiver)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("MORVANE_BUILD",
                                                          os.path.join(here, "..", "..", "build")))
    parser.add_argument("--seconds", type=int, default=120, help="length of the file input")
    parser.add_argument("--live-seconds", type=int, default=30, help="length of the live stream")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    recorder = os.path.abspath(os.path.join(args.build, "recorder", "recorder"))

    tmp = tempfile.mkdtemp(prefix="recorder-bench-")
    try:
        source = os.path.join(tmp, "input.ts")
        subprocess.run(FFMPEG + ["-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25",
                                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                 "-t", str(args.seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                 "-g", "25", "-c:a", "aac", "-f", "mpegts", source], check=True)
        print("input: %d s of H.264 1280x720 25 fps + AAC in MPEG-TS, %.1f MB; live: its first %d s over UDP"
              % (args.seconds, os.path.getsize(source) / 1e6, min(args.live_seconds, args.seconds)))

        cases = [("file", args.seconds, lambda kind, out: file_round(kind, recorder, source, out)),
                 ("live", min(args.live_seconds, args.seconds),
                  lambda kind, out: live_round(kind, recorder, source, out, args.live_seconds))]
        print("%-5s %-16s %5s %8s %8s %12s" % ("input", "program", "round", "user s", "sys s", "cpu s/min"))
        for name, seconds, run in cases:
            per_minute = {"recorder": [], "ffmpeg -c copy": []}
            for n in range(args.runs):
                for kind in per_minute:
                    out = os.path.join(tmp, "out")
                    os.mkdir(out)
                    user, system = run(kind, out)
                    shutil.rmtree(out)
                    per_minute[kind].append((user + system) * 60 / seconds)
                    print("%-5s %-16s %5d %8.3f %8.3f %12.3f" % (name, kind, n + 1, user, system,
                                                                per_minute[kind][-1]), flush=True)
            ours = statistics.median(per_minute["recorder"])
            theirs = statistics.median(per_minute["ffmpeg -c copy"])
            print("%-5s median cpu s per minute of media: recorder %.3f, ffmpeg -c copy %.3f, ratio %.2f"
                  % (name, ours, theirs, ours / theirs), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
