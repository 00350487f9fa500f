"""Recordings trees as the recorder leaves them, the cd_query tool that
queries the content directories built from them, and the two DIDL-Lite
checkers (xmllint and GUPnP-AV's parser)."""

import atexit
import json
import os
import shutil
import subprocess

import testkit
from ms_fixtures import write_configs

CD_QUERY = testkit.binary("mediaserver/tests/cd_query")
SYSTEM_PYTHON = "/usr/bin/python3"  # the Python that python3-gi serves
DIDL_PARSE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "didl_parse.py")
SERVER_IP = "192.0.2.7"
TZ = {"TZ": "UTC"}


def make_sample(folder):
    """A one-second MPEG-TS made by ffmpeg, copied for every recording."""
    path = os.path.join(folder, "sample.ts")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "mpeg2video", "-f", "mpegts", path],
                   check=True, timeout=60)
    return path


def recording_name(start, prefix="lecture", extension="ts"):
    return "VGA.%d.%s.%s" % (start, prefix, extension)


def add_recording(sample, folder, name, mtime=None, title=None, recording=False):
    """Copies the sample to folder/name; title goes to its ATTR_NAME, a
    marker is left when recording is set; the path."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    shutil.copyfile(sample, path)
    if title is not None:
        meta = os.path.join(folder, ".meta." + name)
        os.makedirs(meta, exist_ok=True)
        with open(os.path.join(meta, "ATTR_NAME"), "wb") as f:
            f.write(title.encode() if isinstance(title, str) else title)
    if recording:
        set_marker(folder, name, True)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def set_marker(folder, name, present):
    marker = os.path.join(folder, ".rec", name + ".tmp")
    if present:
        os.makedirs(os.path.dirname(marker), exist_ok=True)
        with open(marker, "w") as f:
            f.write("\n")
    else:
        os.unlink(marker)


def write_lines(path, lines):
    """Written in place, as an editor that keeps the file would."""
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class Result:
    def __init__(self, code, returned, total, update_id, didl):
        self.code, self.returned, self.total, self.update_id, self.didl = code, returned, total, update_id, didl


class CdQuery:
    """The cd_query tool over pipes: queries in, results out."""

    def __init__(self, folder, livestream=None, archive=None, archive_directory=None, server=None, level=6,
                 ip=SERVER_IP, cwd=None):
        dev, srv = write_configs(folder, server=server)
        argv = [CD_QUERY, "-device", dev, "-server", srv, "-ip", ip, "-v", str(level)]
        if livestream:
            argv += ["-livestream", livestream]
        if archive:
            argv += ["-archive", archive]
        if archive_directory:
            argv += ["-archive_directory", archive_directory]
        self.log_path = os.path.join(folder, "cd_query.log")
        self.log = open(self.log_path, "wb")
        env = dict(os.environ, UPNP_RUNTIME_DIR=os.path.join(folder, "run"), **TZ)
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, env=env,
                                  cwd=cwd)
        line = self.p.stdout.readline()
        if line != b"ready\n":
            raise AssertionError("cd_query did not start: %r\n%s" % (line, self.output()))

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _send(self, *fields):
        self.p.stdin.write(("\t".join(str(f) for f in fields) + "\n").encode())
        self.p.stdin.flush()

    def _result(self):
        head = self.p.stdout.readline().decode().split()
        if not head or head[0] != "result":
            raise AssertionError("unexpected answer %r\n%s" % (head, self.output()))
        code, returned, total, update_id, length = (int(v) for v in head[1:])
        didl = self.p.stdout.read(length + 1)[:-1].decode("utf-8")
        return Result(code, returned, total, update_id, didl)

    def browse(self, object_id, flag="BrowseDirectChildren", start=0, count=0, filter="*", sort=""):
        self._send("browse", object_id, flag, start, count, filter, sort)
        return self._result()

    def search(self, object_id, criteria, start=0, count=0, filter="*", sort=""):
        self._send("search", object_id, criteria, start, count, filter, sort)
        return self._result()

    def updates(self):
        """(SystemUpdateID, last evented ContainerUpdateIDs, [(type, update id, {id: count})])."""
        self._send("updates")
        head = self.p.stdout.readline().decode().split()
        states = []
        while True:
            line = self.p.stdout.readline().decode().split()
            if line == ["end"]:
                break
            entries = {} if line[3] == "-" else {int(k): int(v) for k, v in
                                                   (pair.split(":") for pair in line[3].split(","))}
            states.append((int(line[1]), int(line[2]), entries))
        return int(head[1]), head[2], states

    def close(self):
        if self.p.poll() is None:
            self._send("quit")
            self.p.stdin.close()
            self.p.wait(30)
        self.p.stdout.close()
        self.log.close()
        return self.p.returncode


def xmllint_ok(document):
    """None when xmllint accepts the document, else its complaint."""
    r = subprocess.run(["xmllint", "--noout", "-"], input=document.encode(), capture_output=True, timeout=30)
    return None if r.returncode == 0 else r.stderr.decode()


_parser = None


@atexit.register
def _close_parser():
    if _parser is not None:
        _parser.stdin.close()
        _parser.wait(30)
        _parser.stdout.close()


def gupnp_parse(documents):
    """What GUPnP-AV's DIDL-Lite parser makes of each document (one parser
    process serves the whole test run)."""
    global _parser
    if _parser is None or _parser.poll() is not None:
        _parser = subprocess.Popen([SYSTEM_PYTHON, DIDL_PARSE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    results = []
    for document in documents:
        _parser.stdin.write((json.dumps(document) + "\n").encode())
        _parser.stdin.flush()
        line = _parser.stdout.readline()
        if not line:
            raise AssertionError("didl_parse ended")
        results.append(json.loads(line))
    return results


def gupnp_available():
    return subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('GUPnPAV', '1.0')"],
                          capture_output=True).returncode == 0
