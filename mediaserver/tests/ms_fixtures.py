"""Configuration files and helpers shared by the mediaserver program tests."""

import os
import re
import socket
import subprocess

import testkit

BINARY = testkit.binary("mediaserver/mediaserver")

DEVICE = [
    "# the device",
    "friendlyName = Morvane Box",
    "manufacturer=Morvane",
    "manufacturerURL=http://example.com",
    "modelDescription=Capture appliance",
    "modelName=MV-1",
    "modelNumber=1",
    "modelURL=http://example.com/mv1",
    "UDN=12345678-1234-1234-1234-123456789abc",
    "serialNumber=SN0001",
]

SERVER = [
    "port=0",
    "titleLive=Live",
    "titleArchive=Archive",
    "titleArchiveToday=Today",
    "titleArchiveWeek=This week",
    "titleArchiveMonth=This month",
    "titleArchiveOlder=Older",
    "sourceInfo=http-get:*:video/mpeg:*",
    "networkInterface=veth0",  # only the tests' own namespaces have it
]


def write_configs(folder, device=None, server=None):
    """device.conf and server.conf in folder; returns their paths."""
    paths = []
    for name, lines in (("device.conf", DEVICE if device is None else device),
                        ("server.conf", SERVER if server is None else server)):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        paths.append(path)
    return paths


def config_args(folder, device=None, server=None):
    dev, srv = write_configs(folder, device, server)
    return ["-device", dev, "-server", srv]


class SyslogSink:
    """A datagram socket standing in for /dev/log; a private mount namespace
    puts its folder over /dev."""

    LINE = re.compile(r"<(\d+)>.*? upnp: (.*)$", re.S)

    def __init__(self, folder):
        self.dev = os.path.join(folder, "dev")
        os.makedirs(self.dev)
        open(os.path.join(self.dev, "null"), "w").close()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(self.dev, "log"))
        self.sock.settimeout(0.2)
        self.records = []

    def prefix(self):
        """Shell commands that give the namespace this /dev (and keep /dev/null)."""
        return "mount --bind /dev/null %s/null && mount --rbind %s /dev && " % (self.dev, self.dev)

    def collect(self, until=None, timeout=5.0):
        """(priority, text) records received so far, waiting for `until` text."""
        def more():
            try:
                while True:
                    data = self.sock.recv(8192).decode("utf-8", "replace")
                    m = self.LINE.match(data)
                    if m:
                        self.records.append((int(m.group(1)), m.group(2).rstrip("\n")))
            except socket.timeout:
                pass
            return until is None or any(until in text for _, text in self.records)
        testkit.wait_for(more, timeout, what="syslog record %r" % until)
        return self.records

    def close(self):
        self.sock.close()


def namespaces_available():
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    return probe.returncode == 0
