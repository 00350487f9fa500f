#!/usr/bin/env python3
"""Lists 100,000 recording files with reclist (tab and JSON) and prints the
times beside `find` over the same tree. Not run by ctest.

usage: reclist_bench.py [path/to/reclist] [file count]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time


def timed(argv, runs=3):
    best = None
    for _ in range(runs):
        t0 = time.monotonic()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        dt = time.monotonic() - t0
        best = dt if best is None else min(best, dt)
    return best


def main():
    build = os.environ.get("MORVANE_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    reclist = sys.argv[1] if len(sys.argv) > 1 else os.path.join(build, "reclist", "reclist")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    tmp = tempfile.mkdtemp(prefix="reclist-bench-")
    try:
        d = os.path.join(tmp, "video1")
        os.makedirs(os.path.join(d, ".rec"))
        base = 1700000000
        for j in range(count):
            start = base + 60 * j
            path = os.path.join(d, "VGA.%d.p%d.mp4" % (start, j))
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
            os.utime(path, (start + 50, start + 50))
        runs = [
            ("find -type f", ["find", d, "-type", "f"]),
            ("find -type f -printf (stat)", ["find", d, "-type", "f", "-printf", "%i\t%p\t%s\t%T@\n"]),
            ("reclist (tab, all)", [reclist, d]),
            ("reclist -j (all)", [reclist, "-j", d]),
            ("reclist -n 50 (page)", [reclist, "-n", "50", d]),
            ("reclist -j -O -1 -n 50 (window page)", [reclist, "-j", "-O", "-1", "-n", "50", d]),
        ]
        print("%d files, best of 3 runs" % count)
        for label, argv in runs:
            print("  %-40s %8.3f s" % (label, timed(argv)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
