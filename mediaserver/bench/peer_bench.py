"""Benchmark (not a test): mediaserver beside minidlna and gerbera, each on
its own copy of the same tree of 10,000 recordings (two folders of 5,000),
one after the other in the same pair of network namespaces. For each server
the first page (50) of a folder of 5,000 recordings is browsed by 1, 4, 16,
64, 128 and 256 concurrent clients (p50/p99, requests per second and the
requests that failed, one connection per request: 128 and 256 open more
connections at once than the five slots and the old waiting list of 64
held), then the time from a new recording being finished (for
mediaserver: its marker going) to its being browsable is measured. Each
level also shows the server's CPU time per request (its own utime and
stime over the level), and a deep page (the last 50 of the folder) is
loaded at 16 and 256 clients beside the first; wrk (one connection per
request, as the servers close each one) gives requests/s at 16 clients.
The goal is printed at the end: ahead of minidlna (requests/s and p99) at
1, 16 and 64 clients, p99 under 100 ms at 64, no failed request at 128 or
256, at most 0.1 ms CPU per 50-item Browse and at least 5,000 requests/s
with wrk at 16 clients. Taken on a shared machine, the figures move with
its load; compare servers within one run.

    sudo python3 mediaserver/bench/peer_bench.py [BUILD_DIR] [REQUESTS]
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "testkit"))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
os.environ.setdefault("MORVANE_BUILD", BUILD)

import netns  # noqa: E402
from ms_fixtures import BINARY, SERVER, write_configs  # noqa: E402

LOAD = os.path.join(BUILD, "mediaserver", "mediaserver_soap_load")
REQUESTS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
FOLDER_SIZE = 5000
CLIENT_LEVELS = (1, 4, 16, 64, 128, 256)
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
ENVELOPE = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Browse xmlns:u="%s">'
            '<ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>'
            '<StartingIndex>0</StartingIndex><RequestedCount>%d</RequestedCount><SortCriteria></SortCriteria>'
            '</u:Browse></s:Body></s:Envelope>')


def name(i, prefix="rec"):
    return "VGA.%d.%s%05d.ts" % (1600000000 + i * 60, prefix, i)


def make_tree(root, sample):
    for folder in ("ch1", "ch2"):
        os.makedirs(os.path.join(root, folder))
        os.makedirs(os.path.join(root, folder, ".rec"))
        for i in range(FOLDER_SIZE):
            os.link(sample, os.path.join(root, folder, name(i, folder)))


def browse(ns, address, port, path, object_id, count=0, timeout=10):
    """(TotalMatches, [(id, is container, title)]) of one Browse, from the client namespace."""
    body = ENVELOPE % (CDS, object_id, count)
    r = subprocess.run(ns.argv(["curl", "-s", "--max-time", str(timeout), "-H",
                                'SOAPACTION: "%s#Browse"' % CDS, "-H", 'Content-Type: text/xml; charset="utf-8"',
                                "--data-binary", body, "http://%s:%d%s" % (address, port, path)]),
                       capture_output=True, timeout=timeout + 10)
    try:
        root = ET.fromstring(r.stdout)
        result = root.find(".//Result").text or ""
        total = int(root.find(".//TotalMatches").text)
    except (ET.ParseError, AttributeError, TypeError, ValueError):
        return None, []
    didl = ET.fromstring(result)
    objects = []
    for element in didl:
        title = element.find("{http://purl.org/dc/elements/1.1/}title")
        objects.append((element.get("id"), element.tag.endswith("container"), title.text if title is not None else ""))
    return total, objects


def find_folder(ns, address, port, path, timeout=600):
    """Waits until the server lists a container of FOLDER_SIZE recordings
    that stands for the folder "ch1" (itself or below a container of that
    title, found breadth first), where the new recording goes later;
    returns its id and the time it took."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        queue, seen = [("0", False)], set()
        while queue and len(seen) < 200:
            object_id, in_ch1 = queue.pop(0)
            seen.add(object_id)
            total, objects = browse(ns, address, port, path, object_id)
            if total is None:
                break
            for child, container, title in objects:
                if container and child not in seen:
                    below = in_ch1 or title == "ch1"
                    queue.append((child, below))
                    count, _ = browse(ns, address, port, path, child, 1)
                    if below and count == FOLDER_SIZE:
                        return child, time.monotonic() - start
        time.sleep(2)
    raise RuntimeError("no folder of %d recordings appeared" % FOLDER_SIZE)


def cpu_seconds(pid):
    """utime + stime of a process and its waited children, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def envelope(object_id, start=0):
    return (ENVELOPE % (CDS, object_id, 50)).replace("<StartingIndex>0<", "<StartingIndex>%d<" % start)


def load(ns, address, port, path, object_id, clients, tmp, pid, start=0):
    body = os.path.join(tmp, "body.xml")
    with open(body, "w") as f:
        f.write(envelope(object_id, start))
    before = cpu_seconds(pid)
    r = subprocess.run(ns.argv([LOAD, address, port, path, '"%s#Browse"' % CDS, body, clients, REQUESTS, 30]),
                       capture_output=True, text=True, timeout=120)
    used = cpu_seconds(pid) - before
    level = dict(zip(r.stdout.split()[::2], r.stdout.split()[1::2]))
    try:
        level["cpu_ms"] = "%.3f" % (used * 1e3 / int(level["requests"]))
    except (KeyError, ValueError, ZeroDivisionError):
        level["cpu_ms"] = "-"
    level["start"] = str(start)
    return level


WRK_SCRIPT = """wrk.method = "POST"
wrk.headers["SOAPACTION"] = '"%s#Browse"'
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.body = [[%s]]
"""


def wrk(ns, address, port, path, object_id, tmp, pid, clients=16, seconds=10):
    """requests/s and CPU ms per request of wrk at `clients` connections, or None without wrk."""
    if not shutil.which("wrk"):
        return None
    script = os.path.join(tmp, "browse.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % (CDS, envelope(object_id)))
    before = cpu_seconds(pid)
    r = subprocess.run(ns.argv(["wrk", "-t", "4", "-c", clients, "-d", "%ds" % seconds, "-s", script,
                                "http://%s:%d%s" % (address, port, path)]),
                       capture_output=True, text=True, timeout=seconds + 60)
    used = cpu_seconds(pid) - before
    m = re.search(r"(\d+) requests in", r.stdout)
    rps = re.search(r"Requests/sec:\s*([\d.]+)", r.stdout)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    errors = re.search(r"Socket errors: (.*)", r.stdout)
    requests = int(m.group(1)) if m else 0
    return {"rps": rps.group(1) if rps else "-",
            "cpu_ms": "%.3f" % (used * 1e3 / requests) if requests else "-",
            "errors": "%s%s" % (bad.group(1) if bad else "0", " (%s)" % errors.group(1) if errors else "")}


def latency_of_new(ns, address, port, path, object_id, folder, marker):
    """Seconds from a new recording being finished to Browse listing it."""
    staging = os.path.join(os.path.dirname(folder), "staging-" + os.path.basename(folder))
    os.makedirs(staging, exist_ok=True)
    new = name(FOLDER_SIZE + 1, "new")
    before, _ = browse(ns, address, port, path, object_id, 1)
    if marker:
        # As the recorder writes it: the file with its marker, then the marker goes.
        marker_path = os.path.join(folder, ".rec", new + ".tmp")
        open(marker_path, "w").close()
        shutil.copyfile(SAMPLE, os.path.join(folder, new))
        time.sleep(1)
        start = time.monotonic()
        os.unlink(marker_path)
    else:
        shutil.copyfile(SAMPLE, os.path.join(staging, new))
        start = time.monotonic()
        os.rename(os.path.join(staging, new), os.path.join(folder, new))
    while time.monotonic() - start < 120:
        total, _ = browse(ns, address, port, path, object_id, 1)
        if total is not None and total > before:
            return time.monotonic() - start
        time.sleep(0.05)
    return float("inf")


class Server:
    def __init__(self, label, argv, port, path, marker=False, env=None):
        self.label, self.argv, self.port, self.path, self.marker, self.env = label, argv, port, path, marker, env


def ours(tmp, tree):
    archive = os.path.join(tmp, "archive.list")
    with open(archive, "w") as f:
        for folder in ("ch1", "ch2"):
            f.write("%s, %s, *.ts, http://[ip]/%s/[fname]\n" % (folder, os.path.join(tree, folder), folder))
    dev, srv = write_configs(tmp, server=[l if not l.startswith("port=") else "port=49200" for l in SERVER])
    return Server("mediaserver", [BINARY, "-device", dev, "-server", srv, "-archive", archive, "-v", "3"], 49200,
                  "/ContentDirectory/control", marker=True, env={"UPNP_RUNTIME_DIR": os.path.join(tmp, "run")})


def minidlna(tmp, tree):
    conf = os.path.join(tmp, "minidlna.conf")
    db = os.path.join(tmp, "minidlna-db")
    os.makedirs(db)
    with open(conf, "w") as f:
        f.write("media_dir=V,%s\nport=49201\nnetwork_interface=veth0\ndb_dir=%s\nlog_dir=%s\ninotify=yes\n"
                "friendly_name=minidlna\nnotify_interval=900\n" % (tree, db, db))
    return Server("minidlna", ["/usr/sbin/minidlnad", "-f", conf, "-S", "-P", os.path.join(tmp, "minidlna.pid")],
                  49201, "/ctl/ContentDir")


def gerbera(tmp, tree):
    home = os.path.join(tmp, "gerbera")
    os.makedirs(home)
    with open("/etc/gerbera/config.xml") as f:
        config = f.read()
    config = re.sub(r"<home>[^<]*</home>", "<home>%s</home>" % home, config)
    config = config.replace("</import>", '<autoscan use-inotify="yes"><directory location="%s" mode="inotify" '
                            'recursive="yes" hidden-files="no"/></autoscan></import>' % tree)
    conf = os.path.join(home, "config.xml")
    with open(conf, "w") as f:
        f.write(config)
    return Server("gerbera", ["/usr/bin/gerbera", "-c", conf, "-m", home, "-e", "veth0", "-p", "49202"], 49202,
                  None)


def gerbera_control_path(ns, address, port):
    r = subprocess.run(ns.argv(["curl", "-s", "--max-time", "5", "http://%s:%d/description.xml" % (address, port)]),
                       capture_output=True, text=True, timeout=30)
    m = re.search(r"<serviceType>%s</serviceType>.*?<controlURL>([^<]+)</controlURL>" % re.escape(CDS), r.stdout,
                  re.S)
    return m.group(1) if m else None


def make_sample(tmp):
    """A one-second MPEG-TS in tmp, the recording every server is given."""
    path = os.path.join(tmp, "sample.ts")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "mpeg2video", "-f", "mpegts", path],
                   check=True, timeout=60)
    return path


@contextlib.contextmanager
def running(net, server, work):
    """The server started in the server's namespace, its output in
    work/server.log; its process while it runs, ended after."""
    with open(os.path.join(work, "server.log"), "w") as log:
        p = subprocess.Popen(net.server.argv(server.argv), stdout=log, stderr=subprocess.STDOUT,
                             env=dict(os.environ, **(server.env or {})))
        try:
            yield p
        finally:
            p.terminate()
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main():
    global SAMPLE
    tmp = tempfile.mkdtemp(prefix="morvane-peer-bench-")
    net = netns.Network()
    try:
        SAMPLE = make_sample(tmp)
        address = net.server_address()
        rows = []
        for make in (ours, minidlna, gerbera):
            label = make.__name__
            work = os.path.join(tmp, label)
            tree = os.path.join(work, "tree")
            os.makedirs(tree)
            make_tree(tree, SAMPLE)
            server = make(work, tree)
            with running(net, server, work) as p:
                if server.path is None:
                    for _ in range(100):
                        server.path = gerbera_control_path(net.client, address, server.port)
                        if server.path:
                            break
                        time.sleep(0.2)
                object_id, indexed = find_folder(net.client, address, server.port, server.path)
                print("%-12s folder %s listed after %.1f s" % (server.label, object_id, indexed), flush=True)
                levels = [load(net.client, address, server.port, server.path, object_id, c, work, p.pid)
                          for c in CLIENT_LEVELS]
                for clients in (16, 256):
                    levels.append(load(net.client, address, server.port, server.path, object_id, clients, work,
                                       p.pid, FOLDER_SIZE - 50))
                wrk_level = wrk(net.client, address, server.port, server.path, object_id, work, p.pid)
                new = latency_of_new(net.client, address, server.port, server.path, object_id,
                                     os.path.join(tree, "ch1"), server.marker)
                rows.append((server.label, levels, new, wrk_level))
        print("\nBrowse of the first 50 of %d recordings, one connection per request (%d requests a level)"
              % (FOLDER_SIZE, REQUESTS))
        print("%-12s %6s %8s %10s %10s %10s %8s %12s" % ("server", "start", "clients", "p50 ms", "p99 ms", "req/s",
                                                        "errors", "CPU ms/req"))
        for label, levels, new, _ in rows:
            for level in levels:
                print("%-12s %6s %8s %10s %10s %10s %8s %12s"
                      % (label, level.get("start"), level.get("clients"), level.get("p50_ms"), level.get("p99_ms"),
                         level.get("rps"), level.get("errors"), level.get("cpu_ms")))
        print("\nwrk, 16 connections, 10 s, first page of 50")
        for label, _, _, w in rows:
            if w is None:
                print("%-12s (wrk not installed)" % label)
            else:
                print("%-12s %10s req/s %10s CPU ms/req  errors %s" % (label, w["rps"], w["cpu_ms"], w["errors"]))
        by_label = {label: {level.get("clients"): level for level in levels if level.get("start") == "0"}
                    for label, levels, _, _ in rows}
        ours_levels, peer = by_label.get("mediaserver", {}), by_label.get("minidlna", {})
        print("\nGoal: ahead of minidlna at every level, p99 under 100 ms at 64 clients")
        for clients in ("1", "16", "64"):
            o, m = ours_levels.get(clients, {}), peer.get(clients, {})
            try:
                ahead = float(o["rps"]) > float(m["rps"]) and float(o["p99_ms"]) < float(m["p99_ms"])
            except (KeyError, ValueError):
                ahead = False
            print("%8s clients: %s (req/s %s vs %s, p99 %s vs %s ms)"
                  % (clients, "ahead" if ahead else "NOT ahead", o.get("rps"), m.get("rps"), o.get("p99_ms"),
                     m.get("p99_ms")))
        try:
            p99 = float(ours_levels["64"]["p99_ms"])
            print("p99 at 64 clients: %.1f ms (%s)" % (p99, "under 100 ms" if p99 < 100 else "NOT under 100 ms"))
        except (KeyError, ValueError):
            print("p99 at 64 clients: not measured")
        for clients in ("128", "256"):
            burst = ours_levels.get(clients, {})
            print("%s clients: %s req/s, %s of %s requests failed (%s)"
                  % (clients, burst.get("rps"), burst.get("errors"), burst.get("requests"),
                     "none failed" if burst.get("errors") == "0" else "NOT none failed"))
        try:
            cpu = max(float(level["cpu_ms"]) for level in ours_levels.values())
            print("CPU per Browse: at most %.3f ms (%s)" % (cpu, "within 0.1 ms" if cpu <= 0.1 else "NOT within 0.1 ms"))
        except (KeyError, ValueError):
            print("CPU per Browse: not measured")
        ours_wrk = next((w for label, _, _, w in rows if label == "mediaserver"), None)
        try:
            rps = float(ours_wrk["rps"])
            print("wrk at 16 clients: %.0f req/s (%s)" % (rps, "at least 5000" if rps >= 5000 else "NOT at least 5000"))
        except (TypeError, KeyError, ValueError):
            print("wrk at 16 clients: not measured")
        print("\nNew recording browsable after (mediaserver: from its marker going; peers: from the file moved in)")
        for label, levels, new, _ in rows:
            print("%-12s %8.2f s" % (label, new))
    finally:
        net.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
