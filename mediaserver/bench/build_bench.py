"""Benchmark (not a test): builds of mediaserver side by side, each serving
the same tree of 10,000 recordings (two folders of 5,000) on a port of its
own in one pair of network namespaces, in interleaved rounds so that the
machine's load falls on every build alike. Per build:

- GET /getcontent (the whole list as JSON, about 1 MB) a request at a time,
  across the veth and over loopback inside the server's namespace: MB/s and
  the server's CPU time per MB;
- Browse of the first and of the last page of 50 of a folder by 256
  parallel clients (or each number --clients gives), one connection per
  request, so most of them wait in the server's list at once: requests/s,
  p99 and the server's CPU time per request.

CPU time is what the kernel counts as run on behalf of the server's threads
(/proc/PID/task/*/schedstat, in nanoseconds); the tables give medians of the
rounds and each figure's ratio to the first build named: the median of
the rounds' own ratios, with the lowest and the highest of them.

    sudo python3 mediaserver/bench/build_bench.py [BUILD_DIR] [LABEL=MEDIASERVER_BINARY ...] [--rounds N]
        [--clients N,N...] [--browse-only]

The build in BUILD_DIR is the first ("this"); others are given by label and
program, for example old=/tmp/old/build/mediaserver/mediaserver.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
ARGV, sys.argv = sys.argv, sys.argv[:2]  # peer_bench reads its own arguments
import peer_bench  # noqa: E402  (its tree, namespaces, configs and load client)
sys.argv = ARGV
from peer_bench import BUILD, FOLDER_SIZE, LOAD, CDS, envelope, find_folder, make_sample, make_tree, netns  # noqa: E402
from ms_fixtures import SERVER, write_configs  # noqa: E402

ARGS = [a for a in sys.argv[2:] if "=" in a]
ROUNDS = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 6
FETCHES = 25        # /getcontent requests per build, path and round
BROWSES = 3000      # Browse requests per build, page and round
CLIENTS = [int(n) for n in sys.argv[sys.argv.index("--clients") + 1].split(",")] if "--clients" in sys.argv else [256]
BROWSE_ONLY = "--browse-only" in sys.argv


def task_cpu_ns(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total


def fetch(ns, address, port):
    """One GET /getcontent from namespace ns: the bytes of the body, checked
    for a 200 and against Content-Length."""
    def run():
        s = socket.create_connection((address, port), timeout=30)
        with s:
            s.sendall(b"GET /getcontent HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (address.encode(), port))
            chunks = []
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
        data = b"".join(chunks)
        head, _, body = data.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0].split()
        if len(status) < 2 or status[1] != b"200":
            raise RuntimeError("/getcontent not served: %r" % head.split(b"\r\n", 1)[0])
        length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
        if not length or int(length[0].split(b":")[1]) != len(body):
            raise RuntimeError("a cut /getcontent: %d bytes" % len(body))
        return len(body)
    return ns.call(run)


def content_round(ns, address, build):
    cpu = task_cpu_ns(build.proc.pid)
    start = time.monotonic()
    size = sum(fetch(ns, address, build.port) for _ in range(FETCHES))
    elapsed = time.monotonic() - start
    used = (task_cpu_ns(build.proc.pid) - cpu) / 1e6
    mb = size / 1e6
    return {"MB/s": mb / elapsed, "CPU ms/MB": used / mb}


def browse_round(net, address, build, start, tmp, clients):
    body = os.path.join(tmp, "body-%d.xml" % start)
    with open(body, "w") as f:
        f.write(envelope(build.folder, start))
    cpu = task_cpu_ns(build.proc.pid)
    r = net.client.run([LOAD, address, build.port, "/ContentDirectory/control", '"%s#Browse"' % CDS, body, clients,
                        BROWSES, 60], timeout=180)
    used = (task_cpu_ns(build.proc.pid) - cpu) / 1e6
    words = r.stdout.split()
    level = dict(zip(words[::2], words[1::2]))
    requests = int(level.get("requests", 0))
    return {"req/s": float(level.get("rps", 0)), "p99 ms": float(level.get("p99_ms", 0)),
            "errors": int(level.get("errors", 0)), "CPU ms/req": used / requests if requests else float("nan")}


class Build:
    def __init__(self, label, binary, port):
        self.label, self.binary, self.port = label, binary, port
        self.rows = {}

    def start(self, net, work, tree):
        os.makedirs(work)
        archive = os.path.join(work, "archive.list")
        with open(archive, "w") as f:
            for folder in ("ch1", "ch2"):
                f.write("%s, %s, *.ts, http://[ip]/%s/[fname]\n" % (folder, os.path.join(tree, folder), folder))
        dev, srv = write_configs(work, server=[l if not l.startswith("port=") else "port=%d" % self.port
                                               for l in SERVER])
        self.log = open(os.path.join(work, "server.log"), "w")
        self.proc = subprocess.Popen(net.server.argv([self.binary, "-device", dev, "-server", srv, "-archive",
                                                      archive, "-v", "3"]),
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, UPNP_RUNTIME_DIR=os.path.join(work, "run")))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def add(self, what, row):
        self.rows.setdefault(what, []).append(row)


def main():
    builds = [Build("this", os.path.join(BUILD, "mediaserver", "mediaserver"), 49300)]
    for i, arg in enumerate(ARGS):
        label, _, binary = arg.partition("=")
        builds.append(Build(label, os.path.abspath(binary), 49301 + i))
    tmp = tempfile.mkdtemp(prefix="morvane-build-bench-")
    net = netns.Network()
    address = net.server_address()
    try:
        sample = make_sample(tmp)
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        make_tree(tree, sample)
        for b in builds:
            b.start(net, os.path.join(tmp, b.label), tree)
        for b in builds:
            b.folder, _ = find_folder(net.client, address, b.port, "/ContentDirectory/control")
            fetch(net.client, address, b.port)  # every list scanned and warm
        kinds = [] if BROWSE_ONLY else [
            ("getcontent, veth", lambda b: content_round(net.client, address, b)),
            ("getcontent, loopback", lambda b: content_round(net.server, "127.0.0.1", b))]
        for n in CLIENTS:
            kinds += [("Browse first page, %d clients" % n, lambda b, n=n: browse_round(net, address, b, 0, tmp, n)),
                      ("Browse last page, %d clients" % n,
                       lambda b, n=n: browse_round(net, address, b, FOLDER_SIZE - 50, tmp, n))]
        for r in range(ROUNDS):
            for what, run in kinds:
                # Each round in the other order too, so neither build always goes first.
                for b in builds if r % 2 == 0 else builds[::-1]:
                    b.add(what, run(b))
            print("round %d of %d done" % (r + 1, ROUNDS), flush=True)
        for what, _ in kinds:
            print("\n%s (median of %d rounds; ratio to %s)" % (what, ROUNDS, builds[0].label))
            keys = list(builds[0].rows[what][0].keys())
            print("%-10s" % "build" + "".join("%30s" % k for k in keys))
            for b in builds:
                cells = []
                for k in keys:
                    m = statistics.median(row[k] for row in b.rows[what])
                    # Each round's ratio to this build's figure of the same round.
                    ratios = [row[k] / own[k] if own[k] else float("nan")
                              for row, own in zip(b.rows[what], builds[0].rows[what])]
                    cells.append("%9.3f %5.2fx [%4.2f-%4.2f]" % (m, statistics.median(ratios), min(ratios), max(ratios))
                                 if k != "errors" else "%30d" % sum(row[k] for row in b.rows[what]))
                print("%-10s" % b.label + "".join("%30s" % c for c in cells))
    finally:
        for b in builds:
            if hasattr(b, "proc"):
                b.stop()
        net.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
