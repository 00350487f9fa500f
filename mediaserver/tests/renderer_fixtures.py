"""MediaRenderer peers of the renderer tests on a netns.Network: a raw fake
renderer (sockets only) that serves a description, service descriptions,
SOAP answers and GENA, sends SSDP announcements and records every request
byte for byte; and the web API asked from inside the server namespace."""

import json
import re
import select
import socket
import threading
import time

import testkit

RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RC = "urn:schemas-upnp-org:service:RenderingControl:1"
CMR = "urn:schemas-upnp-org:service:ConnectionManager:1"
AGENT = "POSIX, UPnP/1.0, Intel MicroStack/1.0.1189"
SSDP = ("239.255.255.250", 1900)


def soap_response(service, action, outputs):
    inner = "".join("<%s>%s</%s>" % (n, v, n) for n, v in outputs)
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%sResponse xmlns:u="%s">%s'
            '</u:%sResponse></s:Body></s:Envelope>' % (action, service, inner, action))


def soap_fault(code):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>'
            '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            '<errorDescription>x</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>' % code)


# What the fake answers each action with, unless a test says otherwise.
DEFAULT_ANSWERS = {
    "GetTransportInfo": [("CurrentTransportState", "STOPPED"), ("CurrentTransportStatus", "OK"),
                         ("CurrentSpeed", "1")],
    "GetCurrentTransportActions": [("Actions", "Play,,Stop,Seek")],
    "GetTransportSettings": [("PlayMode", "NORMAL"), ("RecQualityMode", "NOT_IMPLEMENTED")],
    "GetDeviceCapabilities": [("PlayMedia", "NETWORK,HDD"), ("RecMedia", "NOT_IMPLEMENTED"),
                              ("RecQualityModes", "NOT_IMPLEMENTED")],
    "GetPositionInfo": [("Track", "1"), ("TrackDuration", "0:01:00"), ("TrackMetaData", ""),
                        ("TrackURI", "http://x/a&amp;b"), ("RelTime", "0:00:05"), ("AbsTime", "0:00:05"),
                        ("RelCount", "5"), ("AbsCount", "5")],
    "GetVolume": [("CurrentVolume", "30")],
    "GetMute": [("CurrentMute", "0")],
    "ListPresets": [("CurrentPresetNameList", "FactoryDefaults,Night")],
}


class Request:
    def __init__(self, head, body):
        self.head = head
        self.body = body
        lines = head.split("\r\n")
        self.method, self.path, _ = (lines[0].split(" ") + ["", ""])[:3]
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name, value.strip()))

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def action(self):
        soapaction = self.header("SOAPACTION") or ""
        return soapaction.strip('"').rpartition("#")[2]


def read_to_end(sock):
    """Everything the peer sends until it closes."""
    got = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return got
        got += chunk


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    want = int(length.group(1)) if length else 0
    while len(body) < want:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return Request(head.decode("latin-1"), body.decode("utf-8", "replace"))


class FakeRenderer:
    """A MediaRenderer:1 at `address` of the client namespace. Its device
    tree, the answers and the faults are the test's to change."""

    def __init__(self, net, address, udn="fake-renderer-1", name="Fake renderer", services=(AVT, RC, CMR),
                 extra_services=(), max_age=1800):
        self.net = net
        self.address = address
        self.udn = udn
        self.name = name
        self.services = list(services) + list(extra_services)
        self.max_age = max_age
        self.answers = {k: list(v) for k, v in DEFAULT_ANSWERS.items()}
        self.raw_answers = {}   # action -> (status, body) sent as is
        self.silent = set()     # actions never answered
        self.delays = {}        # action -> seconds before its answer
        self.description_override = None
        self.requests = []
        self.sids = {}          # path -> SID granted
        self.subscribe_timeout = "Second-1800"
        self.lock = threading.Condition()
        self.held = []
        self.server = net.client.call(self._listen)
        self.port = self.server.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _listen(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.address, 0))
        s.listen(16)
        return s

    @property
    def location(self):
        return "http://%s:%d/desc.xml" % (self.address, self.port)

    def service_key(self, service_type):
        return service_type.split(":")[3]

    def description(self):
        if self.description_override is not None:
            return self.description_override
        services = "".join(
            "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s</serviceId>"
            "<SCPDURL>/%s.xml</SCPDURL><controlURL>/%s/control</controlURL><eventSubURL>/%s/event</eventSubURL>"
            "</service>" % (t, self.service_key(t), self.service_key(t), self.service_key(t), self.service_key(t))
            for t in self.services)
        return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
                '<minor>0</minor></specVersion><device><deviceType>%s</deviceType><friendlyName>%s</friendlyName>'
                '<manufacturer>Tests</manufacturer><UDN>uuid:%s</UDN><serviceList>%s</serviceList></device></root>'
                % (RENDERER, self.name, self.udn, services))

    def scpd(self):
        return ('<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><actionList><action>'
                '<name>Play</name></action></actionList><serviceStateTable><stateVariable><name>Volume</name>'
                '<allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1</step></allowedValueRange>'
                '</stateVariable></serviceStateTable></scpd>')

    def _serve(self):
        while self.running:
            ready, _, _ = select.select([self.server], [], [], 0.05)
            if not ready:
                continue
            conn, _ = self.server.accept()
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _send(self, conn, status, body, headers=()):
        data = body.encode()
        head = "HTTP/1.1 %s\r\n" % status
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(data)
        conn.sendall(head.encode() + data)

    def _handle(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                request = read_request(conn)
            except OSError:
                return
            if request is None:
                return
            with self.lock:
                self.requests.append(request)
                self.lock.notify_all()
            if request.method == "GET" and request.path == "/desc.xml":
                self._send(conn, "200 OK", self.description(), [("Content-Type", "text/xml")])
            elif request.method == "GET" and request.path.endswith(".xml"):
                self._send(conn, "200 OK", self.scpd(), [("Content-Type", "text/xml")])
            elif request.method == "POST":
                action = request.action()
                if action in self.silent:
                    with self.lock:
                        self.held.append(conn)
                        self.lock.wait_for(lambda: not self.running, 60)
                    return
                time.sleep(self.delays.get(action, 0))
                service = request.header("SOAPACTION").strip('"').rpartition("#")[0]
                if action in self.raw_answers:
                    status, body = self.raw_answers[action]
                    self._send(conn, status, body, [("Content-Type", "text/xml")])
                else:
                    self._send(conn, "200 OK", soap_response(service, action, self.answers.get(action, [])),
                               [("Content-Type", 'text/xml; charset="utf-8"')])
            elif request.method == "SUBSCRIBE":
                sid = request.header("SID") or "uuid:sid-%s-%d" % (request.path.strip("/").split("/")[0],
                                                                    len(self.requests))
                self.sids[request.path] = sid
                self._send(conn, "200 OK", "", [("SID", sid), ("TIMEOUT", self.subscribe_timeout)])
            else:
                self._send(conn, "404 Not Found", "")

    def drop_held(self):
        """Closes the connections of the actions held unanswered: the
        control point sees them end without an answer."""
        with self.lock:
            for conn in self.held:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.held.clear()

    def wait_requests(self, cond, timeout=10.0, what="requests"):
        with self.lock:
            if not self.lock.wait_for(lambda: cond(self.requests), timeout):
                raise AssertionError("%s: %s" % (what, [(r.method, r.path, r.action()) for r in self.requests]))
            return list(self.requests)

    def soap(self, action):
        """The SOAP requests of that action so far."""
        with self.lock:
            return [r for r in self.requests if r.method == "POST" and r.action() == action]

    def clear(self):
        with self.lock:
            self.requests.clear()

    # ---- SSDP ----

    def _udp(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((self.address, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.address))
        return s

    def send_ssdp(self, text, to=SSDP):
        s = self.net.client.call(self._udp)
        with s:
            s.sendto(text.encode(), to)

    def alive_text(self, nt=RENDERER, location=None, max_age=None, usn_udn=None):
        age = self.max_age if max_age is None else max_age
        cache = "" if age is False else "CACHE-CONTROL: max-age=%d\r\n" % age
        return ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n%sLOCATION: %s\r\nNT: %s\r\n"
                "NTS: ssdp:alive\r\nSERVER: test/1 UPnP/1.0 fake/1\r\nUSN: uuid:%s::%s\r\n\r\n"
                % (cache, location or self.location, nt, usn_udn or self.udn, nt))

    def alive(self, **kw):
        self.send_ssdp(self.alive_text(**kw))

    def byebye(self, nt="upnp:rootdevice"):
        self.send_ssdp("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: %s\r\nNTS: ssdp:byebye\r\n"
                       "USN: uuid:%s::%s\r\n\r\n" % (nt, self.udn, nt))

    # ---- GENA ----

    def notify(self, callback, sid, body="<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"/>"):
        """One NOTIFY to a CALLBACK URL: the raw answer."""
        m = re.match(r"<http://([\d.]+):(\d+)(/[^>]*)>", callback)
        host, port, path = m.group(1), int(m.group(2)), m.group(3)
        lines = ["NOTIFY %s HTTP/1.1" % path, "HOST: %s:%d" % (host, port), "CONTENT-TYPE: text/xml",
                 "NT: upnp:event", "NTS: upnp:propchange", "SEQ: 0"]
        if sid is not None:
            lines.append("SID: %s" % sid)
        lines.append("CONTENT-LENGTH: %d" % len(body.encode()))
        data = ("\r\n".join(lines) + "\r\n\r\n" + body).encode()

        def exchange():
            with socket.create_connection((host, port), timeout=5) as c:
                c.sendall(data)
                return read_to_end(c)
        return self.net.client.call(exchange)

    def close(self):
        self.running = False
        with self.lock:
            self.lock.notify_all()
        self.thread.join()
        self.server.close()
        for conn in self.held:
            try:
                conn.close()
            except OSError:
                pass


class SentRequest:
    def __init__(self, sock, path):
        self.sock, self.path = sock, path
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())

    def answer(self):
        """The JSON answer, once the server closes."""
        with self.sock:
            head, _, body = read_to_end(self.sock).partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 OK"):
            raise AssertionError("%s answered %r" % (self.path, head + body))
        return json.loads(body)

    def close(self):
        self.sock.close()


class WebApi:
    """GETs of the web API from the server namespace's loopback (or from a
    client address when given)."""

    def __init__(self, device):
        self.device = device

    def raw(self, path, source=None, timeout=20.0):
        def exchange():
            if source:
                c = socket.socket()
                c.bind((source, 0))
                c.settimeout(timeout)
                c.connect((self.device.address, self.device.port))
            else:
                c = socket.create_connection(("127.0.0.1", self.device.port), timeout=timeout)
            with c:
                c.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
                return read_to_end(c)
        ns = self.device.net.client if source else self.device.net.server
        return ns.call(exchange)

    def text(self, path, **kw):
        data = self.raw(path, **kw)
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 OK"):
            raise AssertionError("%s answered %r" % (path, data))
        return body.decode()

    def get(self, path, **kw):
        return json.loads(self.text(path, **kw))

    def leave(self, paths):
        """Each GET on a connection of its own, closed right after it is
        sent, from the server namespace's loopback. Corked, the request
        leaves with the close (one segment with FIN), so the server never
        reads it from a connection still open."""
        def send():
            for path in paths:
                with socket.create_connection(("127.0.0.1", self.device.port), timeout=20) as c:
                    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                    c.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        self.device.net.server.call(send)

    def sent(self, path, timeout=20.0):
        """A GET sent before this returns, from the server namespace's
        loopback, on a connection the caller reads (answer) or closes."""
        return SentRequest(self.device.net.server.call(socket.create_connection, ("127.0.0.1", self.device.port),
                                                       timeout), path)

    def start(self, path):
        """Sends a GET now and returns a function that waits for its answer."""
        result = {}

        def run():
            try:
                result["value"] = self.get(path)
            except BaseException as e:  # handed to the waiter
                result["error"] = e
        t = threading.Thread(target=run, daemon=True)
        t.start()

        def wait(timeout=30.0):
            t.join(timeout)
            if "error" in result:
                raise result["error"]
            return result.get("value")
        return wait

    def wait_update_id(self, at_least, timeout=10.0):
        testkit.wait_for(lambda: int(self.text("/deviceupdateid")) >= at_least, timeout,
                         what="device update id %d" % at_least)
        return int(self.text("/deviceupdateid"))


def wait_listed(api, udn, present=True, timeout=10.0):
    def listed():
        return any(d["UDN"] == udn for d in api.get("/getdevices")) == present
    testkit.wait_for(listed, timeout, what="%s %s" % (udn, "listed" if present else "gone"))


def wait_soap(renderer, action, count=1, timeout=10.0):
    renderer.wait_requests(lambda rs: len([r for r in rs if r.method == "POST" and r.action() == action]) >= count,
                           timeout, what=action)
    return renderer.soap(action)


def soap_request_body(service, action, inner):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/" '
            'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:%s xmlns:u="%s">%s</u:%s></s:Body>'
            '</s:Envelope>' % (action, service, inner, action))


def settle(seconds=0.3):
    time.sleep(seconds)
