"""The device as real peers see it on a test network: gssdp-discover and raw
M-SEARCH answers, the descriptions checked by xmllint, SOAP actions and
their faults, and a GUPnP control point whose Browse and Search results
are those of the direct query (cd_query) over the same recordings."""

import json
import os
import socket
import subprocess
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import netns
import testkit
from cd_fixtures import CdQuery, add_recording, make_sample, recording_name, write_lines, xmllint_ok
from device_fixtures import (CDS, CMS, DEVICE_TYPE, TARGETS, UDN, Device, Procs, collect, msearch_text,
                             reply_text, search_socket, server_lines)
from ms_fixtures import DEVICE

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
ENVELOPE = ('xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"')
RESPONSE = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope %s><s:Body><u:%%sResponse xmlns:u="%%s">%%s'
            '</u:%%sResponse></s:Body></s:Envelope>' % ENVELOPE)
FAULT = ('<s:Envelope\r\n %s><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>'
         '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%%d</errorCode>'
         '<errorDescription>%%s</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>' % ENVELOPE)
FRIENDLY = 'Q&A <Box> "1"'
BIG_CHANNEL_OLDER = 10332  # second channel's "older" container
NS = {"d": "urn:schemas-upnp-org:device-1-0", "s": "urn:schemas-upnp-org:service-1-0"}


def browse_args(object_id="0", flag="BrowseDirectChildren", filter="*", start="0", count="0", sort=""):
    return [("ObjectID", object_id), ("BrowseFlag", flag), ("Filter", filter), ("StartingIndex", start),
            ("RequestedCount", count), ("SortCriteria", sort)]


def search_args(container="0", criteria="*", filter="*", start="0", count="0", sort=""):
    return [("ContainerID", container), ("SearchCriteria", criteria), ("Filter", filter), ("StartingIndex", start),
            ("RequestedCount", count), ("SortCriteria", sort)]


def result_of(body):
    """(Result text, NumberReturned, TotalMatches, UpdateID) of a response."""
    root = ET.fromstring(body)
    (response,) = root.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")
    values = {child.tag: child.text or "" for child in response}
    return values["Result"], int(values["NumberReturned"]), int(values["TotalMatches"]), int(values["UpdateID"])


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
class Device_(unittest.TestCase):
    """One device on a one-link network with a recordings tree; the tests
    only read, so they share it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = testkit.tempfile.mkdtemp(prefix="morvane-device-")
        cls.procs = Procs()
        cls.net = None
        try:
            cls.build()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.procs.close()
        if getattr(cls, "q", None):
            cls.q.close()
        if cls.net:
            cls.net.close()
        testkit.shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def build(cls):
        sample = make_sample(cls.tmp)
        now = int(time.time())
        ch1, ch2 = os.path.join(cls.tmp, "ch1"), os.path.join(cls.tmp, "ch2")
        add_recording(sample, ch1, recording_name(now - 3600, "lecture"), mtime=now - 600)
        add_recording(sample, ch1, recording_name(now - 3 * 86400, "talk"), title="Board & meeting")
        add_recording(sample, ch1, recording_name(now - 40 * 86400, "news"))
        add_recording(sample, ch1, recording_name(1700000000, "old"), mtime=1700000060)
        # A channel whose one page fills the result: titles of "&", which
        # escaping makes grow twice on the way into the envelope.
        os.makedirs(ch2)
        for i in range(60):
            name = recording_name(1600000000 + i, "amp%02d" % i)
            os.link(sample, os.path.join(ch2, name))
            meta = os.path.join(ch2, ".meta." + name)
            os.makedirs(meta)
            with open(os.path.join(meta, "ATTR_NAME"), "w") as f:
                f.write("%02d" % i + "&" * 200)
        cls.archive = os.path.join(cls.tmp, "archive.list")
        write_lines(cls.archive, ["Lectures, %s, *.ts, http://[ip]/rec?file=[fname]" % ch1,
                                  "Amps, %s, *.ts, http://[ip]/amp/[fname]" % ch2])
        cls.live = os.path.join(cls.tmp, "live.list")
        # A MIME type of quotes: each is ten bytes once escaped into the envelope.
        write_lines(cls.live, ["Camera 1, http://[ip]:8080/live/1.ts", "Camera 2, rtsp://[ip]/2",
                               "Quotes, http://[ip]/q,,,,,,, " + '"' * 254])
        cls.device_conf = [("friendlyName = %s" % FRIENDLY) if l.startswith("friendlyName") else l for l in DEVICE]
        cls.device_conf = [("manufacturer=Morvane & Co") if l.startswith("manufacturer=") else l
                           for l in cls.device_conf]
        icon = os.path.join(cls.tmp, "icon.png")
        with open(icon, "wb") as f:
            f.write(b"\x89PNG")
        cls.net = netns.Network(hosts=3)
        cls.dev = Device(cls.procs, cls.net, cls.tmp, archive=cls.archive, livestream=cls.live,
                         device=cls.device_conf,
                         server=server_lines(extra=["icon=icon.png, %s, 48, 48, image/png" % icon,
                                                    "presentationURL=http://x/?a=1&b=2"]))
        os.makedirs(os.path.join(cls.tmp, "q"))
        cls.q = CdQuery(os.path.join(cls.tmp, "q"), livestream=cls.live, archive=cls.archive,
                        server=server_lines(), ip=cls.net.server_address())

    # ---- discovery ----

    def test_gssdp_discover_finds_the_media_server(self):
        # gssdp asks with MX 3: an answer may take up to 3 s, as the server
        # spreads its answers over the wait the asker allows.
        r = self.net.client.run(["gssdp-discover", "-i", "cli0", "-t", DEVICE_TYPE, "-n", "4"], timeout=30)
        self.assertIn("USN:      uuid:%s::%s\n  Location: %s\n" % (UDN, DEVICE_TYPE, self.dev.location()), r.stdout,
                      r.stdout + r.stderr)

    def test_msearch_answers_line_by_line(self):
        answered = [  # ST asked, targets answered
            ("ssdp:all", [0, 1, 2, 3, 4]),
            ("upnp:rootdevice", [0]),
            ("uuid:" + UDN, [1]),
            (DEVICE_TYPE, [2]),
            (CMS, [3]),
            (CDS, [4]),
        ]
        silent = [
            msearch_text("ssdp:all", version="1.0"),
            msearch_text("ssdp:all", man=None),
            msearch_text("ssdp:all", man="ssdp:discover"),
            msearch_text("ssdp:all", mx=None),
            msearch_text("ssdp:all", mx="3x"),
            msearch_text("ssdp:all", target="/"),
            msearch_text("urn:schemas-upnp-org:device:MediaServer:2"),
            msearch_text("urn:schemas-upnp-org:device:MediaRenderer:1"),
            msearch_text("uuid:" + UDN + "0"),
            b"NOTIFY * HTTP/1.1\r\nST: ssdp:all\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n",
            b"not http at all",
        ]
        group = ("239.255.255.250", 1900)
        # Spread over the client's addresses: the device takes only so many
        # searches of one asker at a time.
        asks = []
        for i, (st, targets) in enumerate(answered):
            s = search_socket(self.net, self.net.client_address(0, i % 3))
            s.sendto(msearch_text(st, mx=3), group)
            asks.append((s, st, targets))
        quiet = []
        for i, text in enumerate(silent):
            s = search_socket(self.net, self.net.client_address(0, i % 3))
            s.sendto(text, group)
            quiet.append(s)
        late = search_socket(self.net, self.net.client_address(0, 2))
        late.sendto(msearch_text("upnp:rootdevice", mx=120), group)
        got = collect([s for s, _, _ in asks] + quiet, 3.5)
        later = collect([late], 8.0, until=1)[late]
        try:
            for s, st, targets in asks:
                self.assertEqual([text for _, text in got[s]],
                                 [reply_text(self.dev, *TARGETS[t]) for t in targets], st)
                self.assertTrue(all(t < 3.2 for t, _ in got[s]), (st, got[s]))
            for s, text in zip(quiet, silent):
                self.assertEqual(got[s], [], text)
            # MX 120 counts as 10: the answer comes within 10 seconds.
            self.assertEqual([text for _, text in later], [reply_text(self.dev, *TARGETS[0])])
        finally:
            for s in [s for s, _, _ in asks] + quiet + [late]:
                s.close()

    def burst(self, count, hosts, mx, seconds):
        """count searches at once from each of the client addresses, each
        from its own port; the answers of each socket (arrival second, text)."""
        time.sleep(2.1)  # every share and the allowance of all refilled whole
        sockets = [search_socket(self.net, self.net.client_address(0, host)) for host in hosts for _ in range(count)]
        try:
            for s in sockets:
                s.sendto(msearch_text("upnp:rootdevice", mx=mx), ("239.255.255.250", 1900))
            got = collect(sockets, seconds)
        finally:
            for s in sockets:
                s.close()
        return [got[s] for s in sockets]

    def test_msearch_flood_of_one_asker_gets_its_share(self):
        answered = [answers for answers in self.burst(40, [0], 1, 2.0) if answers]
        self.assertIn(len(answered), (10, 11), "ten at once and five a second for one asker")
        self.assertTrue(all(len(answers) == 1 for answers in answered))

    def test_msearch_floods_of_all_askers_are_capped(self):
        answered = [answers for answers in self.burst(15, [0, 1, 2], 1, 2.0) if answers]
        self.assertIn(len(answered), (20, 21), "twenty searches a second in all")

    def test_msearch_flood_leaves_other_askers_answered(self):
        time.sleep(2.1)
        flooder = search_socket(self.net, self.net.client_address(0, 0))
        asker = search_socket(self.net, self.net.client_address(0, 1))
        stop = threading.Event()

        def flood():
            while not stop.is_set():
                flooder.sendto(msearch_text("ssdp:all", mx=1), ("239.255.255.250", 1900))
                time.sleep(0.002)
        t = threading.Thread(target=flood, daemon=True)
        t.start()
        try:
            time.sleep(1.0)  # the flood has used up its share
            for _ in range(5):
                asker.sendto(msearch_text("upnp:rootdevice", mx=1), ("239.255.255.250", 1900))
                got = collect([asker], 3.0, until=1)[asker]
                self.assertEqual([text for _, text in got], [reply_text(self.dev, *TARGETS[0])])
                time.sleep(0.3)
        finally:
            stop.set()
            t.join()
            flooder.close()
            asker.close()

    def test_msearch_sent_to_the_device_itself_is_answered(self):
        time.sleep(2.1)
        s = search_socket(self.net, self.net.client_address(0, 2))
        try:
            for st, target in (("upnp:rootdevice", 0), (CDS, 4)):
                s.sendto(msearch_text(st, mx=1), (self.net.server_address(), 1900))
                got = collect([s], 3.0, until=1)[s]
                self.assertEqual([text for _, text in got], [reply_text(self.dev, *TARGETS[target])], st)
            s.sendto(msearch_text("ssdp:all", man=None), (self.net.server_address(), 1900))
            self.assertEqual(collect([s], 1.5)[s], [], "the same rules as on the group")
        finally:
            s.close()

    def test_msearch_waiting_answers_per_asker_are_capped(self):
        answers = [t for each in self.burst(20, [1], 4, 4.5) for t, _ in each]
        # An answer sent while the burst was still being read frees its
        # place for a later search of the same asker.
        early = sum(1 for t in answers if t < 0.2)
        self.assertGreaterEqual(len(answers), 8)
        self.assertLessEqual(len(answers), 8 + early, "eight answers of one asker wait at a time")

    # ---- descriptions ----

    def fetch(self, path):
        status, headers, body = self.dev.request("GET", path)
        self.assertEqual(status, "HTTP/1.1 200 OK", path)
        self.assertEqual(headers["content-type"], 'text/xml; charset="utf-8"')
        self.assertEqual(int(headers["content-length"]), len(body))
        return body

    def xmllint(self, document, schema):
        r = subprocess.run(["xmllint", "--noout", "--relaxng", os.path.join(HERE, "schemas", schema), "-"],
                           input=document, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr.decode() + document.decode())

    def test_device_description(self):
        body = self.fetch("/")
        self.xmllint(body, "device.rng")
        device = ET.fromstring(body).find("d:device", NS)
        value = lambda tag: device.find("d:" + tag, NS).text
        self.assertEqual((value("friendlyName"), value("manufacturer"), value("UDN")),
                         (FRIENDLY, "Morvane & Co", "uuid:" + UDN), "device.conf values are escaped")
        self.assertEqual(value("presentationURL"), "http://x/?a=1&b=2")
        dlna = [(e.tag.split("}")[1], e.text) for e in device if e.tag.startswith("{urn:schemas-dlna-org:device-1-0}")]
        self.assertEqual(dlna, [("X_DLNACAP", None), ("X_DLNADOC", "DMS-1.50"), ("X_DLNADOC", "M-DMS-1.50")])
        (icon,) = device.find("d:iconList", NS)
        self.assertEqual([(e.tag.split("}")[1], e.text) for e in icon],
                         [("mimetype", "image/png"), ("width", "48"), ("height", "48"), ("depth", "24"),
                          ("url", "/icon.png")])
        services = [[e.text for e in s] for s in device.find("d:serviceList", NS)]
        self.assertEqual(services, [
            [CDS, "urn:upnp-org:serviceId:CDS_0-99", "ContentDirectory/control", "ContentDirectory/event",
             "ContentDir.xml"],
            [CMS, "urn:upnp-org:serviceId:CMGR_0-99", "ConnectionManager/control", "ConnectionManager/event",
             "ConnectionMgr.xml"]])
        self.assertEqual(self.dev.request("GET", "/icon.png")[2], b"\x89PNG")

    def test_service_descriptions(self):
        expected = {
            "ContentDir.xml": (
                ["Search", "StopTransferResource", "DestroyObject", "UpdateObject", "ExportResource",
                 "GetTransferProgress", "GetSearchCapabilities", "GetSystemUpdateID", "CreateObject",
                 "GetSortCapabilities", "Browse", "ImportResource", "CreateReference", "DeleteResource"],
                {"TransferIDs", "ContainerUpdateIDs", "SystemUpdateID"}, 20),
            "ConnectionMgr.xml": (
                ["GetCurrentConnectionInfo", "PrepareForConnection", "ConnectionComplete", "GetProtocolInfo",
                 "GetCurrentConnectionIDs"], {"SourceProtocolInfo", "SinkProtocolInfo", "CurrentConnectionIDs"}, 10),
        }
        for path, (actions, evented, variable_count) in expected.items():
            body = self.fetch("/" + path)
            self.assertNotIn(b"> <", body)
            self.xmllint(body, "scpd.rng")
            root = ET.fromstring(body)
            variables = {v.find("s:name", NS).text: v for v in root.find("s:serviceStateTable", NS)}
            self.assertEqual(len(variables), variable_count)
            self.assertEqual({n for n, v in variables.items() if v.get("sendEvents") == "yes"}, evented)
            self.assertEqual([a.find("s:name", NS).text for a in root.find("s:actionList", NS)], actions)
            for argument in root.iter("{%s}argument" % NS["s"]):
                self.assertIn(argument.find("s:relatedStateVariable", NS).text, variables)
        browse = [a for a in ET.fromstring(self.fetch("/ContentDir.xml")).find("s:actionList", NS)
                  if a.find("s:name", NS).text == "Browse"][0]
        self.assertEqual([(a.find("s:name", NS).text, a.find("s:direction", NS).text)
                          for a in browse.find("s:argumentList", NS)],
                         [("ObjectID", "in"), ("BrowseFlag", "in"), ("Filter", "in"), ("StartingIndex", "in"),
                          ("RequestedCount", "in"), ("SortCriteria", "in"), ("Result", "out"),
                          ("NumberReturned", "out"), ("TotalMatches", "out"), ("UpdateID", "out")])
        flag = ET.fromstring(self.fetch("/ContentDir.xml")).find("s:serviceStateTable", NS)
        allowed = [v for v in flag if v.find("s:name", NS).text == "A_ARG_TYPE_BrowseFlag"][0]
        self.assertEqual([e.text for e in allowed.find("s:allowedValueList", NS)],
                         ["BrowseMetadata", "BrowseDirectChildren"])

    # ---- SOAP ----

    def assert_response(self, service, action, args, out):
        status, headers, body = self.dev.soap(service, action, args)
        self.assertEqual(status, "HTTP/1.1 200 OK", body)
        self.assertEqual(headers["content-type"], 'text/xml; charset="utf-8"')
        self.assertEqual(body.decode(), RESPONSE % (action, CDS if service == "cds" else CMS, out, action))

    def test_actions_with_good_arguments(self):
        system_id = self.q.updates()[0]
        cases = [
            ("cms", "GetCurrentConnectionInfo", [("ConnectionID", "7")],
             "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo></ProtocolInfo>"
             "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
             "<Direction>Output</Direction><Status>Unknown</Status>"),
            ("cms", "PrepareForConnection", [("RemoteProtocolInfo", "http-get:*:*:*"),
                                             ("PeerConnectionManager", "x"), ("PeerConnectionID", "-5"),
                                             ("Direction", "Input")],
             "<ConnectionID>25000</ConnectionID><AVTransportID>25000</AVTransportID><RcsID>25000</RcsID>"),
            ("cms", "ConnectionComplete", [("ConnectionID", "0")], ""),
            ("cms", "GetProtocolInfo", [], "<Source>http-get:*:video/mpeg:*</Source><Sink></Sink>"),
            ("cms", "GetCurrentConnectionIDs", [], "<ConnectionIDs>0</ConnectionIDs>"),
            ("cds", "GetSearchCapabilities", [], "<SearchCaps>dc:title,@refID</SearchCaps>"),
            ("cds", "GetSortCapabilities", [], "<SortCaps>dc:title,dc:date</SortCaps>"),
            ("cds", "GetSystemUpdateID", [], "<Id>%d</Id>" % system_id),
        ]
        for service, action, args, out in cases:
            with self.subTest(action=action):
                self.assert_response(service, action, args, out)
        empty = self.dev.soap("cds", "GetSystemUpdateID", body="")
        self.assertEqual(empty[2].decode(), RESPONSE % ("GetSystemUpdateID", CDS, "<Id>%d</Id>" % system_id,
                                                          "GetSystemUpdateID"), "no body needed")
        # Browse and Search give the direct query's document, escaped once more.
        for action, args, direct in (
                ("Browse", browse_args("0"), self.q.browse(0)),
                ("Browse", browse_args("100"), self.q.browse(100)),
                ("Browse", browse_args("200", "BrowseMetadata"), self.q.browse(200, "BrowseMetadata")),
                ("Search", search_args("0", 'dc:title contains "Board"'), self.q.search(0, 'dc:title contains "Board"'))):
            with self.subTest(action=action, args=args):
                status, _, body = self.dev.soap("cds", action, args)
                self.assertEqual(status, "HTTP/1.1 200 OK", body)
                self.assertEqual(result_of(body), (direct.didl, direct.returned, direct.total, direct.update_id))
                self.assertIsNone(xmllint_ok(result_of(body)[0]))

    def test_argument_forms(self):
        plain = result_of(self.dev.soap("cds", "Browse", browse_args("100"))[2])
        prefixed = ("<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Body>"
                    "<u:Browse xmlns:u='%s'><u:ObjectID>100</u:ObjectID><u:BrowseFlag>BrowseDirectChildren"
                    "</u:BrowseFlag><u:Filter>*</u:Filter><u:StartingIndex>0</u:StartingIndex><u:RequestedCount>0"
                    "</u:RequestedCount><u:SortCriteria/></u:Browse></s:Body></s:Envelope>" % CDS)
        self.assertEqual(result_of(self.dev.soap("cds", "Browse", body=prefixed)[2]), plain,
                         "prefixed and empty elements are arguments too")
        no_digits = result_of(self.dev.soap("cds", "Browse", browse_args("x100"))[2])
        self.assertEqual(no_digits[1:3], result_of(self.dev.soap("cds", "Browse", browse_args("0"))[2])[1:3],
                         "an ObjectID without leading digits is object 0")
        self.assertEqual(result_of(self.dev.soap("cds", "Browse", browse_args("100abc"))[2]), plain)
        self.dev.soap("cds", "Search", search_args("a&lt;b&amp;c", 'dc:title = "&quot;x&quot;"'))
        self.assertIn('Call UPnPContentDirectory_Search(a<b&c,dc:title = ""x"",*,0,0,);\r\n', self.dev.output())
        last = ("<s:Envelope><s:Body><u:GetCurrentConnectionInfo><ConnectionID>1</ConnectionID>"
                "<ConnectionID>2</ConnectionID></u:GetCurrentConnectionInfo></s:Body></s:Envelope>")
        self.assertEqual(self.dev.soap("cms", "GetCurrentConnectionInfo", body=last)[0], "HTTP/1.1 200 OK")
        self.assertIn("Call UPnPConnectionManager_GetCurrentConnectionInfo(2);\r\n", self.dev.output(),
                      "an argument given twice takes its last value")

    def test_faults(self):
        def fault(code, description):
            return ("HTTP/1.1 500 Internal", (FAULT % (code, description)).encode())
        bad_sort = browse_args(sort="dc:title")
        cases = [
            ("unknown action", dict(service="cds", action="Play", args=browse_args()), fault(401, "Invalid Action")),
            ("action of the other service", dict(service="cms", action="Browse", args=browse_args()),
             fault(401, "Invalid Action")),
            ("SOAPACTION without its closing quote", dict(service="cds", action="Browse", args=browse_args(),
                                                          soapaction='"%s#Browse' % CDS), fault(401, "Invalid Action")),
            ("lower-case flag", dict(service="cds", action="Browse", args=browse_args(flag="browsemetadata")),
             fault(402, "Illegal value")),
            ("negative count", dict(service="cds", action="Search", args=search_args(count="-1")),
             fault(402, "Illegal value")),
            ("count with a letter", dict(service="cds", action="Search", args=search_args(count="5a")),
             fault(402, "Illegal value")),
            ("count beyond 32 bits", dict(service="cds", action="Search", args=search_args(count="4294967296")),
             fault(402, "Illegal value")),
            ("empty index", dict(service="cds", action="Browse", args=browse_args(start=""))  ,
             fault(402, "Illegal value")),
            ("no SortCriteria", dict(service="cds", action="Browse", args=browse_args()[:5]),
             fault(402, "Illegal value")),
            ("no Filter", dict(service="cds", action="Browse", args=[a for a in browse_args() if a[0] != "Filter"]),
             fault(402, "Illegal value")),
            ("bad direction", dict(service="cms", action="PrepareForConnection",
                                   args=[("RemoteProtocolInfo", ""), ("PeerConnectionManager", ""),
                                         ("PeerConnectionID", "0"), ("Direction", "output")]),
             fault(402, "Illegal value")),
            ("URI without scheme", dict(service="cds", action="DeleteResource", args=[("ResourceURI", "file")]),
             fault(402, "Illegal value")),
            ("DestroyObject", dict(service="cds", action="DestroyObject", args=[("ObjectID", "0")]),
             fault(602, "Optional Action Not Implemented")),
            ("DeleteResource", dict(service="cds", action="DeleteResource", args=[("ResourceURI", "http://x/")]),
             fault(602, "Optional Action Not Implemented")),
            ("unknown object", dict(service="cds", action="Browse", args=browse_args("999")),
             fault(701, "No such object")),
            ("bad criteria", dict(service="cds", action="Search", args=search_args(criteria="dc:title = ")),
             fault(708, "Unsupported or invalid search criteria")),
            ("bad sort", dict(service="cds", action="Browse", args=bad_sort),
             fault(709, "Unsupported or invalid sort criteria")),
        ]
        for name, call, (status, body) in cases:
            with self.subTest(name):
                got = self.dev.soap(**call)
                self.assertEqual((got[0], got[2]), (status, body))
                self.assertEqual(got[1]["content-type"], 'text/xml; charset="utf-8"')

    def test_every_request_is_answered_at_once(self):
        # Each of these used to hold a slot without an answer until the
        # connection's deadline; five of them closed the port.
        cases = [
            (b"GET /web HTTP/1.1\r\n\r\n", b"HTTP/1.0 404 File Not Found\r\n\r\n"),
            (b"POST /web HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", b"HTTP/1.0 404 File Not Found\r\n\r\n"),
            (b"POST /ContentDirectory/controlx HTTP/1.1\r\nSOAPACTION: \"%s#Browse\"\r\n\r\n" % CDS.encode(),
             b"HTTP/1.0 404 File Not Found\r\n\r\n"),
            (b"UNSUBSCRIBE /ContentDirectory/control HTTP/1.1\r\nSID: uuid:1\r\n\r\n",
             b"HTTP/1.0 412 Invalid Service Name\r\n\r\n"),
            (b"GET / HTTP/1.1\r\nno colon\r\n\r\n", b"HTTP/1.0 400 Bad Request\r\n\r\n"),
        ]
        for request, answer in cases:
            with self.subTest(request[:30]):
                self.assertEqual(self.dev.exchange(request, timeout=10.0), answer)

    def test_trickled_bodies_give_their_slots_back(self):
        # Five bodies that stop short hold every slot; each has a few
        # seconds of its own, far less than a connection's 30 s.
        def connect():
            s = socket.create_connection((self.dev.address, self.dev.port), timeout=20)
            s.sendall(b"POST /ContentDirectory/control HTTP/1.1\r\nContent-Length: 100\r\n\r\n<s:Envelope")
            return s
        held = [self.net.client.call(connect) for _ in range(5)]
        try:
            status, _, body = self.dev.request("GET", "/", timeout=20.0)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            for s in held:
                self.assertEqual(s.recv(100), b"HTTP/1.0 408 Request Timeout\r\n\r\n")
        finally:
            for s in held:
                s.close()

    def test_large_result_is_sent_whole(self):
        direct = self.q.browse(BIG_CHANNEL_OLDER)
        status, headers, body = self.dev.soap("cds", "Browse", browse_args(str(BIG_CHANNEL_OLDER)))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertGreater(len(body), 49151, "an envelope beyond the old fixed buffer")
        self.assertEqual(result_of(body), (direct.didl, direct.returned, 60, direct.update_id))
        self.assertGreater(direct.returned, 10)

    # ---- a GUPnP control point ----

    def test_gupnp_control_point_sees_the_direct_results(self):
        queries = [
            ["Browse", "0", "BrowseDirectChildren", "*", 0, 0, ""],
            ["Browse", "200", "BrowseDirectChildren", "*", 0, 0, ""],
            ["Browse", "332", "BrowseDirectChildren", "*", 0, 0, "-dc:date"],
            ["Browse", "100", "BrowseDirectChildren", "dc:title", 1, 1, "+dc:title"],
            ["Browse", "200", "BrowseMetadata", "*", 0, 0, ""],
            ["Search", "0", 'upnp:class derivedfrom "object.item"', "*", 0, 5, "+dc:title"],
            ["Search", "200", 'dc:title contains "meeting"', "*", 0, 0, ""],
            ["Browse", "999", "BrowseDirectChildren", "*", 0, 0, ""],
        ]
        r = self.net.client.run([SYSTEM_PYTHON, os.path.join(HERE, "gupnp_cp.py"), "cli0",
                                 self.net.client_address(), "20"],
                                input=json.dumps(queries), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = json.loads(r.stdout)
        self.assertEqual((seen["found"], seen["name"], seen["udn"]), (True, FRIENDLY, "uuid:" + UDN))
        self.assertEqual(seen.get("event"), self.q.updates()[0], "the initial event reached GUPnP")
        for query, got in zip(queries, seen["results"]):
            kind, object_id, second, filter_, start, count, sort = query
            if kind == "Browse":
                direct = self.q.browse(int(object_id), second, start, count, filter_, sort)
            else:
                direct = self.q.search(int(object_id), second, start, count, filter_, sort)
            with self.subTest(query=query):
                if direct.code:
                    self.assertEqual(got.get("error"), direct.code)
                else:
                    self.assertEqual((got["Result"], got["NumberReturned"], got["TotalMatches"], got["UpdateID"]),
                                     (direct.didl, direct.returned, direct.total, direct.update_id))


if __name__ == "__main__":
    testkit.main()
