#!/usr/bin/env python3
"""Lists a recordings folder of 100,000 files with reclist (tab, JSON, pages,
the CGI query) and prints each time beside `find -printf` with the same stat
fields over the same folder, with the ratio. Not run by ctest.

usage: reclist_bench.py [path/to/reclist] [file count] [runs]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time


def timed(argv, runs, env=None):
    best = None
    for _ in range(runs):
        t0 = time.monotonic()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, env=env)
        dt = time.monotonic() - t0
        best = dt if best is None else min(best, dt)
    return best


def make_tree(root, count):
    """A channel folder as the recorder leaves it: one file per minute, the newest
    one being recorded, a title on one file in a hundred and the downloaded flag
    on one in two hundred."""
    d = os.path.join(root, "video1")
    os.makedirs(os.path.join(d, ".rec"))
    base = 1700000000
    for j in range(count):
        start = base + 60 * j
        name = "VGA.%d.p%d.mp4" % (start, j)
        path = os.path.join(d, name)
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
        os.utime(path, (start + 50, start + 50))
        if j % 100 == 0 or j % 200 == 1:
            meta = os.path.join(d, ".meta." + name)
            os.mkdir(meta)
            attr, text = ("ATTR_NAME", "Lecture %d" % j) if j % 100 == 0 else ("ATTR_D", "on")
            with open(os.path.join(meta, attr), "w") as f:
                f.write(text)
    open(os.path.join(d, ".rec", name + ".tmp"), "w").close()
    return d


def main():
    build = os.environ.get("MORVANE_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    reclist = sys.argv[1] if len(sys.argv) > 1 else os.path.join(build, "reclist", "reclist")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    tmp = tempfile.mkdtemp(prefix="reclist-bench-%d-" % os.getpid())
    try:
        d = make_tree(tmp, count)
        profile = os.path.join(tmp, "default.cf")
        with open(profile, "w") as f:
            f.write("##config file, version 1\n::tapenode:REC_ROOT_PATH::%s\n" % tmp)
        cgi_env = dict(os.environ, TZ="UTC", CONFIG_PROFILE=profile,
                       FACTORY_PROFILE=os.path.join(tmp, "none.cf"), QUERY_STRING="from=0&channelid=1")
        env = dict(os.environ, TZ="UTC")
        env.pop("QUERY_STRING", None)

        # The peer a script would use instead: the same folder, one line per file
        # with inode, path, size and modification time.
        find_stat = ["find", d, "-maxdepth", "1", "-type", "f", "-printf", "%i\t%p\t%s\t%T@\n"]
        peer = timed(find_stat, runs, env)
        rows = [
            ("find -type f (names only)", timed(["find", d, "-maxdepth", "1", "-type", "f"], runs, env)),
            ("find -type f -printf (stat fields)", peer),
            ("reclist (tab, all)", timed([reclist, d], runs, env)),
            ("reclist -j (JSON, all)", timed([reclist, "-j", d], runs, env)),
            ("reclist CGI query (JSON, all)", timed([reclist], runs, cgi_env)),
            ("reclist -n 50 (tab page)", timed([reclist, "-n", "50", d], runs, env)),
            ("reclist -j -O -1 -n 50 (JSON window page)", timed([reclist, "-j", "-O", "-1", "-n", "50", d], runs, env)),
        ]
        print("%d files, best of %d runs; ratio = time / find -printf" % (count, runs))
        for label, t in rows:
            print("  %-44s %8.3f s   %5.2fx" % (label, t, t / peer))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
