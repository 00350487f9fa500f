"""The renderer control point and the JSON web API against raw fake
renderers on a test network: discovery, removal and expiry, every path of
the API with its immediate error codes, the exact SOAP requests, the
answers read back, the content list and playback, autoplay, the access
rule, event subscriptions with renewal and NOTIFY, and the time-out."""

import html
import os
import re
import socket
import time
import unittest
import xml.etree.ElementTree as ET

import netns
import testkit
from cd_fixtures import add_recording, make_sample, recording_name, write_lines
from device_fixtures import Device, Procs, server_lines
from renderer_fixtures import (AGENT, AVT, CMR, RC, RENDERER, SSDP, FakeRenderer, WebApi, settle, soap_fault,
                               soap_request_body, wait_listed, wait_soap)

# The age container of the first channel's recordings from before last month.
OLDER = 332
# Actions that may wait for one renderer besides the one under way.
QUEUE = 8
# Requests of clients that leave at once, sent to a silent renderer.
LEAVING = 10000


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def content_files(folder):
    sample = make_sample(folder)
    channel = os.path.join(folder, "ch1")
    add_recording(sample, channel, recording_name(1700000000, "first"), title="Lecture <one>")
    add_recording(sample, channel, recording_name(1700000060, "second", "mp4"), title="Lecture two")
    archive = os.path.join(folder, "archive.list")
    write_lines(archive, ["Lectures, %s, *.ts + *.mp4, http://[ip]/rec?f=[fname]&x=1" % channel])
    live = os.path.join(folder, "live.list")
    write_lines(live, ["Camera 1, http://[ip]:8080/live/1.ts", "Tom & Jerry, http://[ip]/2?a=1&b=2, 1920, 1080,"
                       " 8000000, 48000, 2, Stage <crew>, video/mp2t, MPEG_TS_HD_EU"])
    return sample, archive, live


def argument(body, name):
    """The unescaped text of one SOAP argument."""
    root = ET.fromstring(body)
    for element in root.iter():
        if element.tag == name:
            return element.text or ""
    raise AssertionError("no %s in %s" % (name, body))


class Network(unittest.TestCase):
    """One network, mediaserver in the server namespace, fake renderers on
    the client side; subclasses say how the server is configured."""

    server_extra = ()
    env = None
    links = 1

    @classmethod
    def setUpClass(cls):
        cls.tmp = testkit.tempfile.mkdtemp(prefix="morvane-renderer-")
        cls.procs = Procs()
        cls.net = None
        cls.renderers = []
        try:
            cls.sample, cls.archive, cls.live = content_files(cls.tmp)
            cls.net = netns.Network(links=cls.links, hosts=5)
            cls.before_server()
            cls.dev = Device(cls.procs, cls.net, cls.tmp, archive=cls.archive, livestream=cls.live,
                             server=server_lines(extra=cls.server_extra), env=cls.env_for())
            cls.api = WebApi(cls.dev)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def before_server(cls):
        pass

    @classmethod
    def env_for(cls):
        return None

    @classmethod
    def renderer(cls, host=0, **kw):
        r = FakeRenderer(cls.net, cls.net.client_address(0, host), **kw)
        cls.renderers.append(r)
        return r

    @classmethod
    def tearDownClass(cls):
        # A clean stop: no sanitizer report, no leak, exit status 0.
        code = cls.dev.proc.stop() if getattr(cls, "dev", None) else 0
        output = cls.dev.output() if getattr(cls, "dev", None) else ""
        cls.procs.close()
        for r in cls.renderers:
            r.close()
        if cls.net:
            cls.net.close()
        testkit.shutil.rmtree(cls.tmp, ignore_errors=True)
        if code != 0:
            raise AssertionError("mediaserver ended with %s:\n%s" % (code, output[-4000:]))

    def output(self):
        return self.dev.output()


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
class ControlPoint(Network):
    @classmethod
    def before_server(cls):
        cls.r1 = cls.renderer(0, udn="renderer-one", name="Living &amp; room")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.r1.alive()
            wait_listed(cls.api, "renderer-one")
            cls.bare = cls.renderer(2, udn="renderer-bare", services=(CMR,))
            cls.bare.alive()
            testkit.wait_for(lambda: "RND Device Added: Fake renderer (renderer-bare)" in cls.dev.output(),
                             what="the renderer without AVTransport")
        except BaseException:
            cls.tearDownClass()
            raise

    def setUp(self):
        for r in self.renderers:
            r.clear()

    def test_discovery_removal_and_expiry(self):
        api, r1 = self.api, self.r1
        listed = api.get("/getdevices")
        self.assertEqual([d["UDN"] for d in listed], ["renderer-one"], "the one without AVTransport is not listed")
        self.assertEqual(listed[0], {"FriendlyName": "Living & room", "UDN": "renderer-one",
                                     "CurrentTransportState": "STOPPED"})
        start = int(api.text("/deviceupdateid"))
        self.assertGreaterEqual(start, 2)

        # A second renderer: one description GET for two alives, exact bytes.
        r2 = self.renderer(1, udn="renderer-two")
        r2.alive()
        r2.alive()
        wait_listed(api, "renderer-two")
        gets = [r for r in r2.requests if r.path == "/desc.xml"]
        self.assertEqual(len(gets), 1)
        self.assertEqual(gets[0].head, "GET /desc.xml HTTP/1.0\r\nHost: %s:%d\r\nUser-Agent: %s"
                         % (r2.address, r2.port, AGENT))
        self.assertEqual(len([r for r in r2.requests if r.path.endswith(".xml") and r.path != "/desc.xml"]), 3)
        self.assertEqual(int(api.text("/deviceupdateid")), start + 1)

        # byebye of the renderer type is not acted on; one of another host
        # does not take it away; the rootdevice byebye does.
        r2.byebye(nt="urn:schemas-upnp-org:device:MediaRenderer:1")
        r1.send_ssdp("NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\n"
                     "USN: uuid:renderer-two::upnp:rootdevice\r\n\r\n")
        settle(0.5)
        wait_listed(api, "renderer-two")
        r2.byebye()
        wait_listed(api, "renderer-two", present=False)
        self.assertEqual(int(api.text("/deviceupdateid")), start + 2)
        self.assertIn("RND Device Removed: Fake renderer", self.output())
        # It comes back when it announces itself again.
        r2.alive()
        wait_listed(api, "renderer-two")

        # One that stops announcing goes when its max-age is over.
        r3 = self.renderer(3, udn="renderer-brief", max_age=2)
        r3.alive()
        wait_listed(api, "renderer-brief")
        wait_listed(api, "renderer-brief", present=False, timeout=6)
        self.assertIn("Device[Fake renderer] failed to re-advertise in a timely manner", self.output())

        # A LOCATION that names another host is never fetched.
        r4 = self.renderer(3, udn="renderer-elsewhere")
        r1.send_ssdp(r4.alive_text())
        settle(0.5)
        self.assertEqual(r4.requests, [])
        self.assertIn("Advertisement of renderer-elsewhere ignored", self.output())
        r2.byebye()
        wait_listed(api, "renderer-two", present=False)

    def test_one_host_cannot_fill_the_device_table(self):
        # 80 devices announced by one host, whose descriptions cannot be
        # fetched: each would keep its keys for good.
        flood = self.net.client_address(0, 4)

        def announce():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((flood, 0))
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(flood))
                for i in range(80):
                    s.sendto(("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                              "LOCATION: http://%s:9/d%d.xml\r\nNT: %s\r\nNTS: ssdp:alive\r\n"
                              "USN: uuid:flood-%d::%s\r\n\r\n" % (flood, i, RENDERER, i, RENDERER)).encode(), SSDP)
        self.net.client.call(announce)
        testkit.wait_for(lambda: "Renderer flood-8 ignored: its host holds 8 devices already" in self.output(),
                         what="the host's share used up")
        late = self.renderer(1, udn="renderer-late")
        late.alive()
        wait_listed(self.api, "renderer-late")
        late.byebye()
        wait_listed(self.api, "renderer-late", present=False)

    def test_embedded_renderer_leaves_and_comes_back(self):
        box = self.renderer(1, udn="box-root")
        services = "".join(
            "<service><serviceType>%s</serviceType><SCPDURL>/%s.xml</SCPDURL><controlURL>/%s/control</controlURL>"
            "<eventSubURL>/%s/event</eventSubURL></service>" % (t, t[-13:-2], t[-13:-2], t[-13:-2]) for t in (AVT, RC))
        box.description_override = (
            '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            '<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><friendlyName>Box</friendlyName>'
            '<UDN>uuid:box-root</UDN><deviceList><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1'
            '</deviceType><friendlyName>Box player</friendlyName><UDN>uuid:box-player</UDN><serviceList>%s'
            '</serviceList></device></deviceList></device></root>' % services)
        for _ in range(2):
            box.alive(usn_udn="box-player")
            wait_listed(self.api, "box-player")
            self.assertEqual(self.api.get("/getvolume?device=box-player&channel=Master"),
                             {"ErrorCode": 0, "CurrentVolume": 30})
            self.assertEqual(self.api.get("/getvolume?device=box-root&channel=Master"), {"ErrorCode": -5})
            box.byebye()
            wait_listed(self.api, "box-player", present=False)

    def test_immediate_error_codes(self):
        one, bare = "renderer-one", "renderer-bare"
        cases = [
            ("/gettransportinfo?device=%s&x=1" % one, -2), ("/gettransportinfo?dev=%s" % one, -3),
            ("/gettransportinfo?device", -3), ("/gettransportinfo?device=nobody", -4),
            ("/gettransportinfo?device=renderer-on", -4), ("/gettransportinfo?device=", -4),
            ("/gettransportinfo?device=%s" % bare, -5), ("/getcurrenttransportactions", -2),
            ("/gettransportsettings?device=%s" % bare, -5), ("/getdevicecaps?x=1", -3),
            ("/getpositioninfo?device=nobody", -4), ("/stop?device=%s" % bare, -5),
            ("/getmute?device=%s" % one, -2), ("/getmute?device=%s&foo=1" % one, -4),
            ("/getmute?channel=Master&x=1", -3), ("/getvolume?device=nobody&channel=Master", -5),
            ("/getvolume?device=%s&channel=Master" % bare, -6),
            ("/listpresets?x=1", -3), ("/listpresets?device=nobody&a=1&b=2", -4),
            ("/listpresets?device=%s" % bare, -5),
            ("/play?title=x", -2), ("/play?device=nobody&title=x", -3), ("/play?device=%s" % one, -4),
            ("/play?device=%s&id=99999" % one, -5), ("/play?device=%s&title=Live" % one, -5),
            ("/play?device=%s&title=Camera+1" % bare, -6),
            ("/setplaymode?mode=NORMAL", -2), ("/setplaymode?device=%s" % one, -3),
            ("/setplaymode?device=nobody&mode=x", -4), ("/setplaymode?device=%s&mode=x" % bare, -5),
            ("/setmute?channel=Master&mute=1", -2), ("/setmute?device=%s&mute=1" % one, -3),
            ("/setmute?device=%s&channel=Master" % one, -4), ("/setmute?device=nobody&channel=M&mute=1", -5),
            ("/setmute?device=%s&channel=M&mute=1" % bare, -6),
            ("/setvolume?device=%s&channel=Master" % one, -4), ("/setvolume?device=nobody&channel=M&volume=1", -5),
            ("/selectpreset?device=%s" % one, -3), ("/selectpreset?device=nobody&preset=x", -4),
            ("/selectpreset?device=%s&preset=x" % bare, -5),
            ("/next?device=nobody", -4), ("/prev", -2),
        ]
        for path, code in cases:
            with self.subTest(path):
                self.assertEqual(self.api.get(path), {"ErrorCode": code})
        settle()
        self.assertEqual([r for r in self.r1.requests + self.bare.requests if r.method == "POST"], [],
                         "no check failure reaches a renderer")
        self.assertTrue(self.api.raw("/nothing").startswith(b"HTTP/1.0 404 File Not Found"))

    def test_requests_on_the_wire(self):
        api, r1 = self.api, self.r1
        self.assertEqual(api.get("/setvolume?device=renderer-one&channel=Master&volume=70000"), {"ErrorCode": 0})
        (request,) = wait_soap(r1, "SetVolume")
        body = soap_request_body(RC, "SetVolume",
                                 "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>4464</DesiredVolume>")
        self.assertEqual(request.body, body)
        self.assertEqual(request.head, 'POST /RenderingControl/control HTTP/1.0\r\nHost: %s:%d\r\nUser-Agent: %s\r\n'
                         'SOAPACTION: "%s#SetVolume"\r\nContent-Type: text/xml\r\nContent-Length: %d'
                         % (r1.address, r1.port, AGENT, RC, len(body.encode())))
        self.assertEqual(api.get("/getvolume?channel=Master&device=renderer-one"),
                         {"ErrorCode": 0, "CurrentVolume": 30})
        self.assertEqual(wait_soap(r1, "GetVolume")[0].body, soap_request_body(
            RC, "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>"))
        for mute, sent in (("1", "true"), ("0", "false"), ("abc", "false"), (None, "false")):
            r1.clear()
            query = "&mute" if mute is None else "&mute=" + mute
            self.assertEqual(api.get("/setmute?device=renderer-one&channel=a%3Cb" + query), {"ErrorCode": 0})
            self.assertEqual(wait_soap(r1, "SetMute")[0].body, soap_request_body(
                RC, "SetMute", "<InstanceID>0</InstanceID><Channel>a&lt;b</Channel><DesiredMute>%s</DesiredMute>"
                % sent))
        for order in ("channel=LF&device=renderer-one", "device=renderer-one&channel=LF"):
            r1.clear()
            self.assertEqual(api.get("/getmute?" + order), {"ErrorCode": 0, "CurrentMute": 0})
            self.assertEqual(argument(wait_soap(r1, "GetMute")[0].body, "Channel"), "LF")
        r1.clear()
        for path, action, inner in (("/next?device=renderer-one", "Next", ""),
                                    ("/prev?device=renderer-one", "Previous", ""),
                                    ("/setplaymode?device=renderer-one&mode=SHUFFLE", "SetPlayMode",
                                     "<NewPlayMode>SHUFFLE</NewPlayMode>"),
                                    ("/selectpreset?device=renderer-one&preset=Night", "SelectPreset",
                                     "<PresetName>Night</PresetName>")):
            service = RC if action == "SelectPreset" else AVT
            self.assertEqual(api.get(path), {"ErrorCode": 0})
            self.assertEqual(wait_soap(r1, action)[0].body,
                             soap_request_body(service, action, "<InstanceID>0</InstanceID>" + inner))

    def test_answers_read_back(self):
        api, r1 = self.api, self.r1
        one = "?device=renderer-one"
        self.assertEqual(api.get("/gettransportinfo" + one),
                         {"ErrorCode": 0, "CurrentTransportState": "STOPPED", "CurrentTransportStatus": "OK"})
        self.assertEqual(api.get("/getcurrenttransportactions" + one),
                         {"ErrorCode": 0, "Actions": ["Play", "Stop", "Seek"]})
        self.assertEqual(api.get("/gettransportsettings" + one),
                         {"ErrorCode": 0, "PlayMode": "NORMAL", "RecQualityMode": "NOT_IMPLEMENTED"})
        self.assertEqual(api.get("/getdevicecaps" + one), {"ErrorCode": 0, "PlayMedia": ["NETWORK", "HDD"]})
        self.assertEqual(api.get("/getpositioninfo" + one),
                         {"ErrorCode": 0, "Track": 1, "TrackDuration": "0:01:00", "TrackURI": "http://x/a&b"})
        self.assertEqual(api.get("/listpresets" + one),
                         {"ErrorCode": 0, "CurrentPresetNameList": ["FactoryDefaults", "Night"]})
        self.assertEqual(api.get("/stop" + one), {"ErrorCode": 0})

        try:
            for text, value in (("No", 0), ("0", 0), ("FALSE", 0), ("1", 1), ("yes", 1), ("true", 1)):
                r1.answers["GetMute"] = [("CurrentMute", text)]
                self.assertEqual(api.get("/getmute?device=renderer-one&channel=Master"),
                                 {"ErrorCode": 0, "CurrentMute": value}, text)
        finally:
            r1.answers["GetMute"] = [("CurrentMute", "0")]
        positions = r1.answers["GetPositionInfo"]
        try:
            r1.answers["GetPositionInfo"] = [p for p in positions if p[0] != "RelCount"]
            self.assertEqual(api.get("/getpositioninfo" + one), {"ErrorCode": -2})
            r1.answers["GetPositionInfo"] = [("Track", "x")] + positions[1:]
            self.assertEqual(api.get("/getpositioninfo" + one)["Track"], 0)
            r1.raw_answers["GetPositionInfo"] = ("500 Internal Server Error", soap_fault(701))
            self.assertEqual(api.get("/getpositioninfo" + one), {"ErrorCode": 701})
            r1.raw_answers["GetPositionInfo"] = ("500 Internal Server Error", "")
            self.assertEqual(api.get("/getpositioninfo" + one), {"ErrorCode": 500})
            r1.raw_answers["GetPositionInfo"] = ("200 OK", "not xml at all")
            self.assertEqual(api.get("/getpositioninfo" + one), {"ErrorCode": -2})
        finally:
            r1.answers["GetPositionInfo"] = positions
            r1.raw_answers.clear()
        r1.answers["GetTransportInfo"] = [("CurrentTransportState", 'a"b\\c'), ("CurrentTransportStatus", "OK"),
                                          ("CurrentSpeed", "1")]
        try:
            self.assertEqual(api.text("/gettransportinfo" + one),
                             '{"ErrorCode":0,"CurrentTransportState":"a\\"b\\\\c","CurrentTransportStatus":"OK"}')
        finally:
            r1.answers["GetTransportInfo"][0] = ("CurrentTransportState", "STOPPED")

    def test_getdevices_collects_every_answer(self):
        api = self.api
        r5 = self.renderer(1, udn="renderer-five")
        r5.raw_answers["GetTransportInfo"] = ("500 Internal Server Error", soap_fault(501))
        r5.alive()
        wait_listed(api, "renderer-five")
        self.assertEqual(sorted(api.get("/getdevices"), key=lambda d: d["UDN"]),
                         [{"FriendlyName": "Fake renderer", "UDN": "renderer-five"},
                          {"FriendlyName": "Living & room", "UDN": "renderer-one", "CurrentTransportState": "STOPPED"}])
        r5.byebye()
        wait_listed(api, "renderer-five", present=False)

    def silent_renderer(self, host, udn):
        """A renderer that holds GetVolume unanswered, listed and
        subscribed to, taken away after the test."""
        r = self.renderer(host, udn=udn, services=(AVT, RC))
        r.silent.add("GetVolume")
        r.alive()
        wait_listed(self.api, udn)

        def leave():
            r.drop_held()
            r.byebye()
            wait_listed(self.api, udn, present=False)
        self.addCleanup(leave)
        r.wait_requests(lambda rs: len([x for x in rs if x.method == "SUBSCRIBE"]) == 2, what="subscriptions")
        return r

    def test_a_silent_renderer_keeps_a_bounded_queue(self):
        r = self.silent_renderer(3, "renderer-mute")
        volume = "/getvolume?device=renderer-mute&channel=Master"
        nobody = "/getvolume?device=nobody&channel=Master"
        refused = "RND GetVolume to %s refused: %d requests wait for it already" % (r.address, QUEUE)
        first = self.api.start(volume)
        wait_soap(r, "GetVolume")

        # Behind the one under way, clients that leave at once never fill
        # the queue: at the bound, the requests no longer wanted are dropped
        # before a new one is refused. Clients that wait fill it: QUEUE of
        # them are queued (a request to nobody after them says they were
        # all read: one host is served in order), then every request for the
        # renderer is answered at once.
        self.api.leave([volume] * (QUEUE + 20))
        waiting = [self.api.sent(volume) for _ in range(QUEUE)]
        self.assertEqual(self.api.get(nobody), {"ErrorCode": -5})
        full = [volume, "/getmute?device=renderer-mute&channel=Master", "/next?device=renderer-mute",
                "/setvolume?device=renderer-mute&channel=Master&volume=5",
                "/play?device=renderer-mute&title=Lecture+two"]
        for path in full:
            with self.subTest(path):
                # At once, well before the 15 s of an unanswered request.
                self.assertEqual(self.api.get(path, timeout=10), {"ErrorCode": -1})
        self.assertEqual(self.output().count(refused), 1, "only the one past %d clients that wait" % QUEUE)

        # The one under way ends unanswered; the clients that wait get their
        # answers in turn, and nothing refused goes out later.
        r.silent.clear()
        r.drop_held()
        self.assertEqual(first(), {"ErrorCode": -1})
        for client in waiting:
            self.assertEqual(client.answer(), {"ErrorCode": 0, "CurrentVolume": 30})
        self.assertEqual(len(r.soap("GetVolume")), 1 + QUEUE, "none of the leaving clients' requests went out")
        for action in ("GetMute", "Next", "SetVolume", "SetAVTransportURI", "Play"):
            self.assertEqual(r.soap(action), [], "%s was refused at once, not sent later" % action)

        # Silent again: many more leave behind one held request, a request
        # to nobody after each batch saying they were all read. They cost no
        # memory that stays, none is refused and none reaches the renderer.
        r.clear()
        r.silent.add("GetVolume")
        held = self.api.start(volume)
        wait_soap(r, "GetVolume")
        refusals = self.output().count(refused)
        pid = self.dev.proc.pid
        with open("/proc/%d/comm" % pid) as f:
            self.assertEqual(f.read().strip(), "mediaserver")
        before = rss_kib(pid)
        for _ in range(LEAVING // 50):
            self.api.leave([volume] * 50)
            self.assertEqual(self.api.get(nobody), {"ErrorCode": -5})
        grown = rss_kib(pid) - before
        if not testkit.SANITIZED:  # the sanitizers keep freed memory aside
            self.assertLess(grown, 1024, "KiB kept after %d requests" % LEAVING)
        self.assertEqual(self.output().count(refused), refusals, "clients that left never fill the queue")
        r.silent.clear()
        r.drop_held()
        self.assertEqual(held(), {"ErrorCode": -1})
        self.assertEqual(self.api.get(volume), {"ErrorCode": 0, "CurrentVolume": 30})
        self.assertEqual(len(r.soap("GetVolume")), 2, "none of them reached the renderer")

        # An answering renderer: every client that waits gets its answer,
        # five at once (the HTTP slots) behind slow answers included; one
        # that leaves before its turn is never sent, even to an idle one.
        r.clear()
        r.delays["GetVolume"] = 0.2
        waits = [self.api.start(volume) for _ in range(5)]
        for wait in waits:
            self.assertEqual(wait(), {"ErrorCode": 0, "CurrentVolume": 30})
        self.assertEqual(len(r.soap("GetVolume")), 5)
        del r.delays["GetVolume"]
        self.api.leave(["/getmute?device=renderer-mute&channel=Master"])
        self.assertEqual(self.api.get(volume), {"ErrorCode": 0, "CurrentVolume": 30})
        self.assertEqual(r.soap("GetMute"), [], "its client had left")

    def test_actions_of_clients_that_left_are_never_sent(self):
        r = self.silent_renderer(4, "renderer-gone")
        volume = "/getvolume?device=renderer-gone&channel=Master"
        mute = "/getmute?device=renderer-gone&channel=Master"
        nobody = "/getvolume?device=nobody&channel=Master"
        held = self.api.start(volume)
        wait_soap(r, "GetVolume")
        # Behind a request under way, each waiting its turn, a request to
        # nobody after each step saying it was read (one host is served in
        # order): a /play whose client left at once (neither of its actions
        # may go out), and a client that waited, then left; the connection
        # it had goes to a newer client (the latest freed is the first
        # taken), whose action is not the one that left.
        self.api.leave(["/play?device=renderer-gone&title=Lecture+two"])
        gone = self.api.sent(volume)
        self.assertEqual(self.api.get(nobody), {"ErrorCode": -5})
        gone.close()
        self.assertEqual(self.api.get(nobody), {"ErrorCode": -5})
        newer = [self.api.sent(mute) for _ in range(2)]
        self.assertEqual(self.api.get(nobody), {"ErrorCode": -5})
        r.silent.clear()
        r.drop_held()
        self.assertEqual(held(), {"ErrorCode": -1})
        for client in newer:
            self.assertEqual(client.answer(), {"ErrorCode": 0, "CurrentMute": 0})
        self.assertEqual(self.api.get(volume), {"ErrorCode": 0, "CurrentVolume": 30})
        self.assertEqual(len(r.soap("GetVolume")), 2, "the one under way and the last, not the one that left")
        for action in ("SetAVTransportURI", "Play"):
            self.assertEqual(r.soap(action), [], "%s of a client that left" % action)

    def test_content_list_and_play(self):
        api, r1 = self.api, self.r1
        ip = self.dev.address
        live = [{"Id": "110", "Title": "Camera 1", "URI": "http://%s:8080/live/1.ts" % ip},
                {"Id": "111", "Title": "Tom & Jerry", "URI": "http://%s/2?a=1&b=2" % ip}]
        archive = api.get("/getcontent?from=archive")
        # In the order the folder was read.
        archive.sort(key=lambda o: o["Title"])
        self.assertEqual([(o["Title"], o["URI"].split("?")[0]) for o in archive],
                         [("Lecture <one>", "http://%s/rec" % ip), ("Lecture two", "http://%s/rec" % ip)])
        self.assertEqual(api.get("/getcontent?from=livestreams"), live)
        self.assertEqual(api.get("/getcontent"), live + api.get("/getcontent?from=archive"))
        for path in ("/getcontent?from=other", "/getcontent?from", "/getcontent?from=archive&x=1", "/getcontent?to=1"):
            self.assertEqual(api.get(path), [], path)

        # title wins over id; SetAVTransportURI goes first, then Play.
        self.assertEqual(api.get("/play?device=renderer-one&title=Camera+1&id=111"), {"ErrorCode": 0})
        self.assertEqual(argument(wait_soap(r1, "SetAVTransportURI")[0].body, "CurrentURI"), live[0]["URI"])
        # A decoded "&" splits: this title is "Tom " and nothing has it.
        self.assertEqual(api.get("/play?device=renderer-one&title=Tom+%26+Jerry"), {"ErrorCode": -5})

        # The metadata as the renderer reads it. A live stream and an MPEG-TS
        # recording are MPEG-TS whatever the list says; a recording in another
        # container is announced as that one, without a DLNA profile.
        flags = "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"
        mpeg_ts = "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD;" + flags
        first, second = archive
        cases = [  # id, parentID, title, creator, protocolInfo, URL: the last four as written in the DIDL-Lite
            ("111", 100, "Tom &amp; Jerry", "Stage &lt;crew&gt;", mpeg_ts, "http://%s/2?a=1&amp;b=2" % ip),
            (first["Id"], OLDER, "Lecture &lt;one&gt;", "", mpeg_ts, html.escape(first["URI"])),
            (second["Id"], OLDER, "Lecture two", "", "http-get:*:video/mp4:" + flags, html.escape(second["URI"])),
        ]
        for item_id, parent, title, creator, info, url in cases:
            r1.clear()
            self.assertEqual(api.get("/play?device=renderer-one&id=" + item_id), {"ErrorCode": 0})
            uri_request, = wait_soap(r1, "SetAVTransportURI")
            play, = wait_soap(r1, "Play")
            self.assertLess(r1.requests.index(uri_request), r1.requests.index(play))
            self.assertEqual(play.body, soap_request_body(AVT, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"))
            self.assertEqual(argument(uri_request.body, "CurrentURI"), html.unescape(url))
            self.assertEqual(
                argument(uri_request.body, "CurrentURIMetaData"),
                '<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
                'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
                '<item id="%s" parentID="%d" restricted="0"><dc:title>%s</dc:title>'
                '<dc:date>2013-01-01T00:00:00</dc:date><upnp:class>object.item.videoItem</upnp:class>'
                '<dc:creator>%s</dc:creator><upnp:genre></upnp:genre><upnp:album></upnp:album>'
                '<res protocolInfo="%s">%s</res></item></DIDL-Lite>' % (item_id, parent, title, creator, info, url),
                item_id)
        self.assertIn("&amp;amp;", uri_request.body, "the DIDL-Lite is escaped as a whole, its texts once more")

        r1.raw_answers["Play"] = ("500 Internal Server Error", soap_fault(714))
        try:
            self.assertEqual(api.get("/play?device=renderer-one&title=Camera+1"), {"ErrorCode": 714})
        finally:
            r1.raw_answers.clear()

    def test_answer_headers(self):
        data = self.api.raw("/nothing", source=self.net.client_address(0, 1))
        self.assertTrue(data.startswith(b"HTTP/1.0 404"), "unknown paths stay unknown")
        data = self.api.raw("/getip")
        self.assertEqual(data.split(b"\r\n\r\n")[1], self.dev.address.encode())
        self.assertNotIn(b"Access-Control-Allow-Origin", data, "not without an Origin")
        self.assertIn(b"Content-Type: application/json", data)


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
class WebAccess(Network):
    """The server serves the first link only; a host of the second link
    stands for a network it does not serve."""

    links = 2

    def get(self, link, headers=(), loopback=False):
        """The head and body of GET /getip from a client host of the link
        (or from the server's own loopback)."""
        target = ("127.0.0.1" if loopback else self.net.server_address(link), self.dev.port)

        def exchange():
            with socket.socket() as c:
                if not loopback:
                    c.bind((self.net.client_address(link), 0))
                c.settimeout(10)
                c.connect(target)
                text = "GET /getip HTTP/1.1\r\nHost: %s:%d\r\n" % target
                c.sendall((text + "".join("%s: %s\r\n" % h for h in headers) + "\r\n").encode())
                data = b""
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        return data
                    data += chunk
        ns = self.net.server if loopback else self.net.client
        head, _, body = ns.call(exchange).partition(b"\r\n\r\n")
        return head.decode("latin-1"), body

    def test_lan_clients_are_answered_foreign_networks_refused(self):
        head, body = self.get(0)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertEqual(body, self.dev.address.encode())
        head, body = self.get(1)
        self.assertEqual(head, "HTTP/1.0 403 Forbidden")
        self.assertIn("Web API request from %s refused" % self.net.client_address(1), self.output())

    def test_origins_of_the_devices_own_host_only(self):
        own = "http://%s" % self.dev.address
        cases = [  # Origin, from loopback, allowed
            (own, False, True),
            (own + ":8080", False, True),
            ("http://127.0.0.1:3000", True, True),
            ("http://evil.example", False, False),
            ("http://localhost:3000", False, False),
            ("null", False, False),
        ]
        for origin, loopback, allowed in cases:
            with self.subTest(origin):
                head, body = self.get(0, [("Origin", origin)], loopback=loopback)
                self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
                lines = head.split("\r\n")
                if allowed:
                    self.assertIn("Access-Control-Allow-Origin: %s" % origin, lines)
                    self.assertIn("Vary: Origin", lines)
                else:
                    self.assertFalse([l for l in lines if l.lower().startswith("access-control")], head)
        head, _ = self.get(1, [("Origin", own)])
        self.assertEqual(head, "HTTP/1.0 403 Forbidden", "an allowed Origin opens no other network")


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
class Autoplay(Network):
    server_extra = ("autoPlay=Evening news, renderer-auto", "adminSubnet=198.51.100.0/24")

    def test_autoplay_waits_for_its_item_and_plays_once(self):
        r = self.renderer(0, udn="renderer-auto")
        other = self.renderer(1, udn="renderer-other")
        other.alive()
        r.alive()
        testkit.wait_for(lambda: "Video item with title 'Evening news' not found!" in self.output(),
                         what="the not-found message")
        self.assertEqual(r.soap("Play") + other.soap("Play"), [])
        # The item appears; the renderer leaves and comes back.
        write_lines(self.live, ["Camera 1, http://[ip]:8080/live/1.ts", "Evening news, http://[ip]/news.ts"])
        testkit.wait_for(lambda: any(o["Title"] == "Evening news" for o in self.api.get("/getcontent")),
                         what="the new item")
        r.byebye()
        wait_listed(self.api, "renderer-auto", present=False)
        r.alive()
        uri, = wait_soap(r, "SetAVTransportURI")
        self.assertEqual(argument(uri.body, "CurrentURI"), "http://%s/news.ts" % self.dev.address)
        wait_soap(r, "Play")
        self.assertIn("Ok.", self.output())
        r.byebye()
        wait_listed(self.api, "renderer-auto", present=False)
        r.clear()
        r.alive()
        wait_listed(self.api, "renderer-auto")
        settle(0.5)
        self.assertEqual(r.soap("Play"), [], "autoplay runs once")
        self.assertEqual(other.soap("Play"), [])

    def test_admin_subnet_is_allowed(self):
        # Runs first in its class: no renderer has been seen yet.
        self.assertEqual(self.api.get("/deviceupdateid", source=self.net.client_address(0, 2)), 0)
        self.assertEqual(self.api.get("/getdevices", source=self.net.client_address(0, 2)), [])


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
@testkit.needs_faketime
class Subscriptions(Network):
    """Renewals and the web API's time-out under a clock the test moves."""

    @classmethod
    def env_for(cls):
        cls.clock = testkit.FakeWallClock(cls.fake_test())
        return dict(cls.clock.env(), FAKETIME_DONT_FAKE_MONOTONIC="0")

    @classmethod
    def fake_test(cls):
        class Holder:
            def path(self, *parts):
                return os.path.join(cls.tmp, *parts)

            def addCleanup(self, fn):
                cls.cleanups.append(fn)
        cls.cleanups = []
        return Holder()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for fn in getattr(cls, "cleanups", []):
            fn()

    offset = 0

    def move(self, seconds):
        """The clock forward by seconds from where it stands."""
        type(self).offset += seconds
        self.clock.set("+%d" % self.offset)
        self.api.text("/deviceupdateid")  # the loop wakes and reads the clock
        settle(0.3)

    def test_subscribe_renew_notify_and_stop(self):
        r = self.renderer(0, udn="renderer-events")
        r.alive()
        subscribes = r.wait_requests(lambda rs: len([x for x in rs if x.method == "SUBSCRIBE"]) >= 3)
        first = [x for x in subscribes if x.method == "SUBSCRIBE"]
        self.assertEqual(sorted(x.path for x in first), ["/AVTransport/event", "/ConnectionManager/event",
                                                         "/RenderingControl/event"])
        avt = [x for x in first if x.path == "/AVTransport/event"][0]
        callback = avt.header("CALLBACK")
        self.assertRegex(callback, r"^<http://%s:\d+/AVTransport/event>$" % re.escape(self.dev.address))
        self.assertEqual([n for n, _ in avt.headers], ["HOST", "NT", "TIMEOUT", "User-Agent", "CALLBACK"])
        self.assertEqual(avt.head.split("\r\n")[:5], [
            "SUBSCRIBE /AVTransport/event HTTP/1.0", "HOST: %s:%d" % (r.address, r.port), "NT: upnp:event",
            "TIMEOUT: Second-180", "User-Agent: " + AGENT])

        sid = r.sids["/AVTransport/event"]
        testkit.wait_for(lambda: "Subscribed to %s (%s)" % (AVT, sid) in self.output(), what="the SID taken")
        ok = b"HTTP/1.0 200 OK\r\nServer: %s\r\n\r\n" % AGENT.encode()
        failed = b"HTTP/1.0 412 Failed\r\nServer: %s\r\n\r\n" % AGENT.encode()
        self.assertEqual(r.notify(callback, sid), ok)
        self.assertEqual(r.notify(callback, "uuid:someone-else"), failed)
        self.assertEqual(r.notify(callback, None), failed)

        # Granted 1800 s: renewed after 900, with the SID and no NT or CALLBACK.
        r.clear()
        self.move(880)
        self.assertEqual([x for x in r.requests if x.method == "SUBSCRIBE"], [])
        self.move(25)
        renewals = r.wait_requests(lambda rs: len([x for x in rs if x.method == "SUBSCRIBE"]) >= 3)
        renewal = [x for x in renewals if x.path == "/AVTransport/event"][0]
        testkit.wait_for(lambda: self.output().count("Subscribed to %s (%s)" % (AVT, sid)) == 2, what="renewed")
        self.assertEqual(renewal.head.split("\r\n"), [
            "SUBSCRIBE /AVTransport/event HTTP/1.0", "HOST: %s:%d" % (r.address, r.port), "SID: " + sid,
            "TIMEOUT: Second-180", "User-Agent: " + AGENT])
        self.assertEqual(r.notify(callback, sid), ok)

        # A removed renderer is not renewed any more.
        r.byebye()
        wait_listed(self.api, "renderer-events", present=False)
        r.clear()
        self.move(1000)
        self.move(1000)
        self.assertEqual([x for x in r.requests if x.method == "SUBSCRIBE"], [])
        self.assertEqual(r.notify(callback, sid), failed, "its SIDs are forgotten")

    def test_event_server_sessions(self):
        r = self.renderer(2, udn="renderer-sessions", services=(AVT,))
        r.alive()
        first = r.wait_requests(lambda rs: any(x.method == "SUBSCRIBE" for x in rs))
        callback = [x for x in first if x.method == "SUBSCRIBE"][0].header("CALLBACK")
        host, port = re.match(r"<http://([\d.]+):(\d+)/", callback).groups()
        idle = [self.net.client.connect((host, int(port))) for _ in range(5)]
        extra = self.net.client.connect((host, int(port)))
        try:
            extra.sendall(b"NOTIFY /x HTTP/1.1\r\nSID: uuid:none\r\nContent-Length: 0\r\n\r\n")
            extra.settimeout(0.5)
            with self.assertRaises(OSError, msg="a sixth waits while five sessions are busy"):
                extra.recv(100)
            self.move(4)  # the five sent nothing in three seconds
            for s in idle:
                s.settimeout(5)
                self.assertEqual(s.recv(100), b"", "closed without an answer")
            extra.settimeout(5)
            self.assertTrue(extra.recv(100).startswith(b"HTTP/1.0 412 Failed"))
        finally:
            for s in idle + [extra]:
                s.close()
        # Bodies that stop short are told so after a few seconds of their
        # own, not held to the session's 30 s, so a real NOTIFY gets through.
        trickling = [self.net.client.connect((host, int(port))) for _ in range(5)]
        real = self.net.client.connect((host, int(port)))
        try:
            for s in trickling:
                s.sendall(b"NOTIFY /x HTTP/1.1\r\nSID: uuid:none\r\nContent-Length: 100\r\n\r\n<e:")
            real.sendall(b"NOTIFY /x HTTP/1.1\r\nSID: uuid:none\r\nContent-Length: 0\r\n\r\n")
            real.settimeout(0.5)
            with self.assertRaises(OSError, msg="it waits while five bodies trickle"):
                real.recv(100)
            self.move(6)
            for s in trickling:
                s.settimeout(5)
                self.assertEqual(s.recv(100), b"HTTP/1.0 408 Request Timeout\r\nServer: %s\r\n\r\n" % AGENT.encode())
            real.settimeout(5)
            self.assertTrue(real.recv(100).startswith(b"HTTP/1.0 412 Failed"))
        finally:
            for s in trickling + [real]:
                s.close()
        r.byebye()

    def test_requests_are_answered_within_the_time_out(self):
        r = self.renderer(1, udn="renderer-silent", services=(AVT, CMR))
        r.subscribe_timeout = "Second-1"  # renewals are floored, never a busy loop
        r.silent.add("GetTransportInfo")
        r.alive()
        testkit.wait_for(lambda: "RND Device Added: Fake renderer (renderer-silent)" in self.output())
        wait = self.api.start("/gettransportinfo?device=renderer-silent")
        wait_soap(r, "GetTransportInfo")
        self.move(16)
        self.assertEqual(wait(), {"ErrorCode": -1})
        self.assertEqual(len(r.soap("GetTransportInfo")), 1)
        subscribes = len([x for x in r.requests if x.method == "SUBSCRIBE"])
        self.assertLessEqual(subscribes, 4, "a one-second grant is renewed after the floor only")
        # A late answer after the time-out reaches no newer request.
        slow = self.renderer(3, udn="renderer-slow", services=(AVT, RC))
        slow.delays["GetTransportInfo"] = 2
        slow.alive()
        testkit.wait_for(lambda: "RND Device Added: Fake renderer (renderer-slow)" in self.output())
        wait = self.api.start("/gettransportinfo?device=renderer-slow")
        wait_soap(slow, "GetTransportInfo")
        self.move(16)
        self.assertEqual(wait(), {"ErrorCode": -1})
        self.assertEqual(self.api.get("/getvolume?device=renderer-slow&channel=Master"),
                         {"ErrorCode": 0, "CurrentVolume": 30})
        slow.byebye()
        # A client that leaves early: its slot serves the next one.
        with self.assertRaises(OSError):
            self.api.raw("/gettransportinfo?device=renderer-silent", timeout=0.5)
        self.assertEqual(self.api.get("/gettransportinfo?device=nobody"), {"ErrorCode": -4})
        r.byebye()


if __name__ == "__main__":
    testkit.main()
