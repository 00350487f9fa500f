"""Benchmark (not a test): a reconnect flood on the HTTP port. One client
host keeps N idle connections open and opens a new one at once for every
one the server closes; another host meanwhile fetches the device
description, a request at a time. mediaserver, minidlna and gerbera run one
after the other in the same pair of network namespaces, each under the same
floods for the same time; for each the table gives the server's CPU time
over the flood as a share of one core (its utime and stime), the
connections the flood had to reopen, and the other host's answers: how
many were 200 (and how many another status, a refusal that is not
service), p50 and the slowest. The goal is printed at the end: mediaserver
under 10 % of a core at every size, with the other host answered within
2 s every time. Taken on a shared machine, the figures move with its load;
compare servers within one run.

    sudo python3 mediaserver/bench/flood_bench.py [BUILD_DIR] [SECONDS]
"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_bench  # noqa: E402  (its servers, namespaces and CPU reader)
from peer_bench import BUILD, cpu_seconds, gerbera, make_sample, minidlna, netns, ours, running  # noqa: E402

FLOOD = os.path.join(BUILD, "mediaserver", "mediaserver_http_flood")
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
SIZES = (80, 200, 600)
DESCRIPTION = {"mediaserver": "/", "minidlna": "/rootDesc.xml", "gerbera": "/description.xml"}


def wait_answering(ns, address, port, path, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = ns.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                    "http://%s:%d%s" % (address, port, path)], timeout=10)
        if r.stdout.strip() == "200":
            return True
        time.sleep(0.2)
    return False


def flood(net, address, port, path, connections, pid):
    before = cpu_seconds(pid)
    start = time.monotonic()
    r = net.client.run([FLOOD, address, port, net.client_address(host=0), connections, net.client_address(host=1),
                        path, SECONDS], timeout=SECONDS + 60)
    elapsed = time.monotonic() - start
    used = cpu_seconds(pid) - before
    words = r.stdout.split()
    row = dict(zip(words[::2], words[1::2]))
    row["cpu_pct"] = "%.1f" % (used * 100 / elapsed) if elapsed > 0 else "-"
    return row


def main():
    tmp = tempfile.mkdtemp(prefix="morvane-flood-bench-")
    net = netns.Network(hosts=2)
    rows = []
    try:
        sample = make_sample(tmp)
        address = net.server_address()
        for make in (ours, minidlna, gerbera):
            work = os.path.join(tmp, make.__name__)
            tree = os.path.join(work, "tree")
            for folder in ("ch1", "ch2"):
                os.makedirs(os.path.join(tree, folder, ".rec"))
                shutil.copyfile(sample, os.path.join(tree, folder, peer_bench.name(0, folder)))
            server = make(work, tree)
            path = DESCRIPTION[server.label]
            with running(net, server, work) as p:
                if not wait_answering(net.client, address, server.port, path):
                    print("%-12s did not answer %s" % (server.label, path), flush=True)
                    continue
                for size in SIZES:
                    row = flood(net, address, server.port, path, size, p.pid)
                    rows.append((server.label, size, row))
                    print("%-12s %4d connections: %s %% of a core, other host max %s s" %
                          (server.label, size, row.get("cpu_pct"), row.get("max_s")), flush=True)
        print("\nReconnect flood, %d s per size: the server's CPU, the flood's reopened connections, "
              "the other host's description requests" % SECONDS)
        print("%-12s %12s %10s %12s %10s %10s %10s %10s %10s" % ("server", "connections", "CPU %", "reopened",
                                                                "requests", "answered", "refused", "p50 s", "max s"))
        for label, size, row in rows:
            print("%-12s %12d %10s %12s %10s %10s %10s %10s %10s"
                  % (label, size, row.get("cpu_pct"), row.get("reopened"), row.get("requests"),
                     row.get("answered"), row.get("refused"), row.get("p50_s"), row.get("max_s")))
        print("\nGoal: mediaserver under 10 % of a core, the other host answered within 2 s every time")
        for label, size, row in rows:
            if label != "mediaserver":
                continue
            try:
                cpu, slowest = float(row["cpu_pct"]), float(row["max_s"])
                every = row["answered"] == row["requests"] and int(row["requests"]) > 0
            except (KeyError, ValueError):
                print("%6d connections: not measured" % size)
                continue
            served = "within 2 s" if every and slowest <= 2 else "NOT within 2 s"
            print("%6d connections: %.1f %% of a core (%s), slowest answer %.3f s%s (%s)"
                  % (size, cpu, "under 10 %" if cpu < 10 else "NOT under 10 %", slowest,
                     "" if every else ", some unanswered", served))
    finally:
        net.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
