#!/usr/bin/env python3
"""CPU and wall time of the recorder copying a long file input into mp4,
side by side with `ffmpeg -c copy` writing the same container from the same
input, in one run.

    recorder_bench.py [--build DIR] [--seconds N] [--runs N]
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time


def measure(argv, cwd):
    """(wall seconds, user+system CPU seconds) of one run."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit("%s failed with status %d" % (argv[0], proc.returncode))
    return wall, usage.ru_utime + usage.ru_stime


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("MORVANE_BUILD",
                                                          os.path.join(here, "..", "..", "build")))
    parser.add_argument("--seconds", type=int, default=120, help="length of the input")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    recorder = os.path.join(args.build, "recorder", "recorder")

    tmp = tempfile.mkdtemp(prefix="recorder-bench-")
    try:
        source = os.path.join(tmp, "input.ts")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                        "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                        "-t", str(args.seconds), "-c:v", "libx264", "-preset", "ultrafast",
                        "-g", "25", "-c:a", "aac", "-f", "mpegts", source], check=True)
        print("input: %s, %d s, %.1f MB" % (source, args.seconds, os.path.getsize(source) / 1e6))

        results = {"recorder": [], "ffmpeg -c copy": []}
        for run in range(args.runs):
            out = os.path.join(tmp, "rec%d" % run)
            os.mkdir(out)
            results["recorder"].append(measure(
                [recorder, "--loglevel", "warning", "--output_dir", out, "--output_format", "mp4",
                 source], tmp))
            results["ffmpeg -c copy"].append(measure(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", source,
                 "-map", "0", "-c", "copy", "-f", "mp4", os.path.join(tmp, "copy%d.mp4" % run)], tmp))
            shutil.rmtree(out)

        print("%-16s %12s %12s" % ("", "wall s", "cpu s"))
        best = {}
        for name, runs in results.items():
            wall = min(r[0] for r in runs)
            cpu = min(r[1] for r in runs)
            best[name] = (wall, cpu)
            print("%-16s %12.3f %12.3f" % (name, wall, cpu))
        ref = best["ffmpeg -c copy"]
        rec = best["recorder"]
        print("ratio recorder / ffmpeg: wall %.2f, cpu %.2f" % (rec[0] / ref[0], rec[1] / ref[1]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
