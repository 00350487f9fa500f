"""The device as peers on a test network see it: the program in the server
namespace of a netns.Network, and the client side's tools (raw HTTP and
SOAP, M-SEARCH, a multicast listener, a GENA callback server)."""

import http.server
import os
import re
import select
import socket
import struct
import threading
import time

import testkit
from ms_fixtures import BINARY, DEVICE, SERVER, write_configs

SSDP_GROUP = "239.255.255.250"
UDN = "12345678-1234-1234-1234-123456789abc"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CMS = "urn:schemas-upnp-org:service:ConnectionManager:1"
DEVICE_TYPE = "urn:schemas-upnp-org:device:MediaServer:1"
TARGETS = [("upnp:rootdevice", "::upnp:rootdevice"), ("uuid:" + UDN, ""), (DEVICE_TYPE, "::" + DEVICE_TYPE),
           (CMS, "::" + CMS), (CDS, "::" + CDS)]
SERVER_HEADER = "POSIX, UPnP/1.0, Morvane/1.0"


def server_lines(interfaces=("veth0",), extra=()):
    lines = [l for l in SERVER if not l.startswith("networkInterface")]
    return lines + ["networkInterface=%s" % i for i in interfaces] + list(extra)


class Procs:
    """The programs a test class started, all ended by close()."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = testkit.Proc(argv, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            p.close()


class Device:
    """mediaserver running in net.server with the test's files; test is
    what starts it (a TempDirTest or Procs)."""

    def __init__(self, test, net, folder, archive=None, livestream=None, device=None, server=None, env=None,
                 level="7"):
        self.net = net
        self.runtime = os.path.join(folder, "run")
        dev, srv = write_configs(folder, device=device or DEVICE, server=server or server_lines())
        args = [BINARY, "-device", dev, "-server", srv, "-vstd", "-v", level]
        if archive:
            args += ["-archive", archive]
        if livestream:
            args += ["-livestream", livestream]
        self.proc = test.start(net.server.argv(args), env=dict(env or {}, UPNP_RUNTIME_DIR=self.runtime))
        port_file = os.path.join(self.runtime, "server.port")
        testkit.wait_for(lambda: os.path.exists(port_file) or not self.proc.running(), what="port file")
        if not self.proc.running():
            raise AssertionError("mediaserver ended:\n" + self.proc.output())
        with open(port_file) as f:
            self.port = int(f.read())
        self.address = net.server_address()

    def location(self, link=0):
        return "http://%s:%d/" % (self.net.server_address(link), self.port)

    def output(self):
        return self.proc.output()

    def request(self, method, path, headers=(), body=b"", source=None, timeout=5.0):
        """One raw exchange from the client namespace (from the source
        address when given): (status line, {header: value}, body); the
        status line is None when the device closed without answering or
        timed out."""
        text = "%s %s HTTP/1.1\r\nHOST: %s:%d\r\n" % (method, path, self.address, self.port)
        for name, value in headers:
            text += "%s: %s\r\n" % (name, value)
        if body:
            text += "Content-Length: %d\r\n" % len(body)
        data = self.exchange(text.encode() + b"\r\n" + body, source, timeout)
        return parse_response(data)

    def exchange(self, data, source=None, timeout=5.0):
        def connect():
            s = socket.socket()
            if source:
                s.bind((source, 0))
            s.settimeout(timeout)
            s.connect((self.address, self.port))
            return s
        s = self.net.client.call(connect)
        with s:
            s.sendall(data)
            received = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    received += chunk
            except socket.timeout:
                pass
        return received

    def soap(self, service, action, args=(), path=None, soapaction=None, body=None, timeout=5.0, source=None):
        """A SOAP call: args are (name, already escaped text) pairs."""
        service_type = CDS if service == "cds" else CMS
        if body is None:
            inner = "".join("<%s>%s</%s>" % (n, v, n) for n, v in args)
            body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                    '<u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>' % (action, service_type, inner, action))
        if path is None:
            path = "/ContentDirectory/control" if service == "cds" else "/ConnectionManager/control"
        if soapaction is None:
            soapaction = '"%s#%s"' % (service_type, action)
        return self.request("POST", path, [("SOAPACTION", soapaction), ("Content-Type", 'text/xml; charset="utf-8"')],
                            body.encode(), source=source, timeout=timeout)


def parse_response(data):
    if b"\r\n\r\n" not in data:
        return None, {}, data
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def wait_output(device, text, timeout=10.0):
    testkit.wait_for(lambda: text in device.output(), timeout, what=repr(text))


# ---- SSDP ----

def msearch_text(st, mx=2, man='"ssdp:discover"', version="1.1", target="*", extra=()):
    lines = ["M-SEARCH %s HTTP/%s" % (target, version), "HOST: 239.255.255.250:1900"]
    if man is not None:
        lines.append("MAN: %s" % man)
    if mx is not None:
        lines.append("MX: %s" % mx)
    if st is not None:
        lines.append("ST: %s" % st)
    return ("\r\n".join(lines + list(extra)) + "\r\n\r\n").encode()


def search_socket(net, source):
    """A UDP socket of the client namespace, on its own port of source."""
    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
        return s
    return net.client.call(make)


def collect(sockets, seconds, until=None):
    """{socket: [(arrival second from now, datagram text)]} for seconds, or
    until that many datagrams came."""
    got = {s: [] for s in sockets}
    start = time.monotonic()
    while True:
        left = start + seconds - time.monotonic()
        if left <= 0 or (until is not None and sum(len(v) for v in got.values()) >= until):
            return got
        ready, _, _ = select.select(list(sockets), [], [], left)
        for s in ready:
            got[s].append((time.monotonic() - start, s.recv(65536).decode("latin-1")))


def reply_text(device, target, suffix, link=0):
    return ("HTTP/1.1 200 OK\r\nLOCATION: %s\r\nEXT:\r\nSERVER: %s\r\nUSN: uuid:%s%s\r\n"
            "CACHE-CONTROL: max-age=1810\r\nST: %s\r\n\r\n" % (device.location(link), SERVER_HEADER, UDN, suffix,
                                                                target))


def alive_text(location, target, suffix):
    return ("NOTIFY * HTTP/1.1\r\nLOCATION: %s\r\nHOST: 239.255.255.250:1900\r\nSERVER: %s\r\n"
            "NTS: ssdp:alive\r\nUSN: uuid:%s%s\r\nCACHE-CONTROL: max-age=1810\r\nNT: %s\r\n\r\n"
            % (location, SERVER_HEADER, UDN, suffix, target))


def byebye_text(target, suffix):
    return ("NOTIFY * HTTP/1.0\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\nUSN: uuid:%s%s\r\n"
            "NT: %s\r\nContent-Length: 0\r\n\r\n" % (UDN, suffix, target))


class MulticastListener:
    """Every SSDP datagram on the group that reaches the client's
    interfaces, with the moment it came."""

    def __init__(self, net, links=1):
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 1900))
            for link in range(links):
                mreq = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(net.client_address(link)))
                s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
            return s
        self.sock = net.client.call(make)
        self.messages = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if ready:
                data = self.sock.recv(65536).decode("latin-1")
                with self.lock:
                    self.messages.append((time.monotonic(), data))

    def notifies(self, since=0.0):
        with self.lock:
            return [m for t, m in self.messages if t >= since and m.startswith("NOTIFY")]

    def wait_count(self, count, since=0.0, timeout=10.0):
        testkit.wait_for(lambda: len(self.notifies(since)) >= count, timeout, what="%d announcements" % count)
        return self.notifies(since)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


# ---- GENA ----

class CallbackServer:
    """An HTTP server of the client namespace that records every NOTIFY:
    (path, {header: value}, body text)."""

    def __init__(self, net, address, port=0):
        notifies = self.notifies = []
        arrived = self.arrived = threading.Condition()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_NOTIFY(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                with arrived:
                    notifies.append((self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                    arrived.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = net.client.call(http.server.ThreadingHTTPServer, (address, port), Handler)
        self.port = self.server.server_address[1]
        self.address = address
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def url(self, path="/event"):
        return "http://%s:%d%s" % (self.address, self.port, path)

    def wait(self, count, timeout=10.0):
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.notifies) >= count, timeout):
                raise AssertionError("%d NOTIFY expected, %d came" % (count, len(self.notifies)))
            return list(self.notifies)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


PROPERTY = re.compile(r"<e:property><(\w+)>(.*?)</\1></e:property>")


def properties(body):
    """[(name, value)] of a NOTIFY body."""
    return PROPERTY.findall(body)
