"""GENA on a test network: SUBSCRIBE, renewal and UNSUBSCRIBE sent raw (and
with curl), NOTIFY received by a callback server of the test, the events
of real file changes, the 412 answers, the limits per service and per
host, and subscribers that fail or expire."""

import os
import re
import subprocess
import time
import unittest

import netns
import testkit
from cd_fixtures import add_recording, make_sample, recording_name, write_lines
from device_fixtures import CallbackServer, Device, Procs, properties, server_lines

SID = re.compile(r"^uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
CDS_EVENT, CMS_EVENT = "/ContentDirectory/event", "/ConnectionManager/event"
PROPERTYSET = '<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">%s</e:propertyset>'


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
class Eventing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = testkit.tempfile.mkdtemp(prefix="morvane-gena-")
        cls.procs = Procs()
        cls.net = None
        cls.callbacks = []
        try:
            cls.sample = make_sample(cls.tmp)
            cls.channel = os.path.join(cls.tmp, "ch1")
            add_recording(cls.sample, cls.channel, recording_name(1700000000, "first"))
            cls.archive = os.path.join(cls.tmp, "archive.list")
            write_lines(cls.archive, ["Lectures, %s, *.ts, http://[ip]/[fname]" % cls.channel])
            cls.net = netns.Network(hosts=4)
            cls.dev = Device(cls.procs, cls.net, cls.tmp, archive=cls.archive, server=server_lines())
            # One callback server per client address; host 0 has a second one.
            cls.callbacks = [CallbackServer(cls.net, cls.net.client_address(0, h)) for h in range(4)]
            cls.other = CallbackServer(cls.net, cls.net.client_address(0, 0))
            cls.callbacks.append(cls.other)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for cb in cls.callbacks:
            cb.close()
        cls.procs.close()
        if cls.net:
            cls.net.close()
        testkit.shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        for cb in self.callbacks:
            with cb.arrived:
                cb.notifies.clear()

    def subscribe(self, path=CDS_EVENT, callback=None, timeout=None, sid=None, host=0, raw_callback=None):
        headers = []
        if sid is None:
            headers.append(("CALLBACK", raw_callback if raw_callback is not None else "<%s>" % callback))
            headers.append(("NT", "upnp:event"))
        else:
            headers.append(("SID", sid))
        if timeout is not None:
            headers.append(("TIMEOUT", timeout))
        return self.dev.request("SUBSCRIBE", path, headers, source=self.net.client_address(0, host))

    def subscribed(self, cb, path=CDS_EVENT, timeout=None, host=0, keep=False):
        status, headers, body = self.subscribe(path, cb.url(), timeout, host=host)
        self.assertEqual(status, "HTTP/1.1 200 OK", (status, body))
        if not keep:
            self.addCleanup(self.unsubscribe, headers["sid"], path)
        return headers["sid"], headers["timeout"]

    def unsubscribe(self, sid, path=CDS_EVENT, timeout=5.0):
        return self.dev.exchange(("UNSUBSCRIBE %s HTTP/1.1\r\nHOST: x\r\nSID: %s\r\n\r\n" % (path, sid)).encode(),
                                 timeout=timeout)

    def system_update_id(self):
        status, _, body = self.dev.soap("cds", "GetSystemUpdateID")
        return int(re.search(rb"<Id>(\d+)</Id>", body).group(1))

    def change(self, name):
        """One new recording, moved in whole: one change of the channel."""
        staged = add_recording(self.sample, os.path.join(self.tmp, "staging"), recording_name(1700000000, name))
        os.rename(staged, os.path.join(self.channel, os.path.basename(staged)))

    def test_subscription_initial_event_changes_and_renewal(self):
        cb = self.callbacks[0]
        status, headers, _ = self.subscribe(callback=cb.url(), timeout="Second-86400")
        sid = headers["sid"]
        self.assertRegex(sid, SID)
        raw = self.dev.exchange(("SUBSCRIBE %s HTTP/1.1\r\nSID: %s\r\nTIMEOUT: Second-86400\r\n\r\n"
                                 % (CDS_EVENT, sid)).encode())
        self.assertEqual(raw, ("HTTP/1.1 200 OK\r\nSERVER: POSIX, UPnP/1.0, Morvane/1.0\r\nSID: %s\r\n"
                               "TIMEOUT: Second-7200\r\nContent-Length: 0\r\n\r\n" % sid).encode(),
                         "a renewal is capped as a new subscription is")
        self.assertEqual(headers["timeout"], "Second-7200", "a new subscription gets at most 7200 s")

        (path, head, body), = cb.wait(1)
        self.assertEqual(path, "/event")
        self.assertEqual((head["host"], head["content-type"], head["nt"], head["nts"], head["sid"], head["seq"],
                          int(head["content-length"])),
                         ("%s:%d" % (cb.address, cb.port), "text/xml", "upnp:event", "upnp:propchange", sid, "0",
                          len(body.encode())))
        start_id = self.system_update_id()
        (n1, transfer), (n2, containers), (n3, system) = properties(body)
        self.assertEqual((n1, transfer, n2, n3, system), ("TransferIDs", "0", "ContainerUpdateIDs", "SystemUpdateID",
                                                          str(start_id)))
        self.assertEqual(body, PROPERTYSET % "".join("<e:property><%s>%s</%s></e:property>" % (n, v, n)
                                                     for n, v in properties(body)))

        # A real file change: SystemUpdateID, then ContainerUpdateIDs.
        time.sleep(2.1)  # past the gap after the start-up's own event
        self.change("second")
        events = cb.wait(3)[1:]
        self.assertEqual([h["seq"] for _, h, _ in events], ["1", "2"])
        (name, value), = properties(events[0][2])
        self.assertEqual((name, int(value)), ("SystemUpdateID", self.system_update_id()))
        self.assertGreater(int(value), start_id)
        (name, pairs), = properties(events[1][2])
        self.assertEqual(name, "ContainerUpdateIDs")
        self.assertRegex(pairs, r"^\d+,\d+(,\d+,\d+)*$", "whole pairs, no trailing comma")
        self.assertIn("332,", pairs, "the channel's age containers")

        # Three seconds later another change is evented too; one within the
        # gap after it is evented once the gap is over.
        time.sleep(3)
        self.change("third")
        cb.wait(5)
        time.sleep(0.3)
        self.change("fourth")
        events = cb.wait(7)
        final = dict(properties(events[5][2]) + properties(events[6][2]))
        self.assertEqual(int(final["SystemUpdateID"]), self.system_update_id())
        self.assertEqual([h["seq"] for _, h, _ in events], [str(i) for i in range(7)])

        self.assertEqual(self.unsubscribe(sid), b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
        self.assertEqual(self.unsubscribe(sid), b"HTTP/1.0 412 Invalid SID\r\n\r\n")
        watcher, _ = self.subscribed(self.callbacks[1], host=1)
        self.callbacks[1].wait(1)
        time.sleep(2.1)
        self.change("fifth")
        self.callbacks[1].wait(3)
        self.assertEqual(len(cb.notifies), 7, "nothing after UNSUBSCRIBE")

    def test_refusals(self):
        cb = self.callbacks[0]
        other_host = self.net.client_address(0, 1)
        cases = [
            ("not an event URL", dict(path="/ContentDirectory/control", callback=cb.url()),
             "HTTP/1.0 412 Invalid Service Name"),
            ("no scheme", dict(raw_callback="<%s:%d/x>" % (cb.address, cb.port)), "HTTP/1.0 412 Precondition Failed"),
            ("no Callback", dict(raw_callback=""), "HTTP/1.0 412 Precondition Failed"),
            ("another host", dict(callback="http://%s:%d/x" % (other_host, cb.port)),
             "HTTP/1.0 412 Precondition Failed"),
            ("a host name", dict(callback="http://localhost:%d/x" % cb.port), "HTTP/1.0 412 Precondition Failed"),
            ("a blank in the path", dict(raw_callback="<%s/a b>" % cb.url("")), "HTTP/1.0 412 Precondition Failed"),
            ("a bad port", dict(callback="http://%s:99999/x" % cb.address), "HTTP/1.0 412 Precondition Failed"),
            ("renewal of an unknown SID", dict(sid="uuid:1"), "HTTP/1.0 412 Precondition Failed"),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                self.assertEqual(self.subscribe(**args)[0], status)
        sid, _ = self.subscribed(cb)
        self.assertEqual(self.subscribe(path="/ConnectionManager/event", sid=sid)[0],
                         "HTTP/1.0 412 Precondition Failed", "the SID of another service")
        self.assertEqual(self.unsubscribe(sid, "/ConnectionManager/event"), b"HTTP/1.0 412 Invalid SID\r\n\r\n")
        self.assertEqual(self.unsubscribe(sid, "/ContentDirectory/control"),
                         b"HTTP/1.0 412 Invalid Service Name\r\n\r\n", "off the event URLs")
        for host, (timeout, granted) in enumerate((("Second-infinite", "Second-7200"), (None, "Second-7200"),
                                                   ("Second-60", "Second-60"), ("Second-0", "Second-7200"))):
            with self.subTest(timeout=timeout):
                self.assertEqual(self.subscribed(self.callbacks[host], timeout=timeout, host=host)[1], granted)

    def curl(self, method, *headers):
        argv = ["curl", "-si", "--max-time", "5", "-X", method]
        for h in headers:
            argv += ["-H", h]
        r = subprocess.run(self.net.client.argv(argv + ["http://%s:%d%s" % (self.dev.address, self.dev.port,
                                                                            CMS_EVENT)]),
                           capture_output=True, timeout=30)
        return r.stdout.decode("latin-1")

    def test_curl_as_subscriber(self):
        cb = self.callbacks[0]  # curl's source is the client's first address
        answer = self.curl("SUBSCRIBE", "CALLBACK: <%s>" % cb.url("/curl"), "NT: upnp:event", "TIMEOUT: Second-300")
        sid = re.search(r"\r\nSID: (\S+)\r\n", answer).group(1)
        self.assertEqual(answer, "HTTP/1.1 200 OK\r\nSERVER: POSIX, UPnP/1.0, Morvane/1.0\r\nSID: %s\r\n"
                                 "TIMEOUT: Second-300\r\nContent-Length: 0\r\n\r\n" % sid)
        (path, head, _), = cb.wait(1)
        self.assertEqual((path, head["sid"], head["seq"]), ("/curl", sid, "0"))
        self.assertIn("TIMEOUT: Second-3600\r\n", self.curl("SUBSCRIBE", "SID: " + sid, "TIMEOUT: Second-3600"))
        self.assertEqual(self.curl("UNSUBSCRIBE", "SID: " + sid), "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
        self.assertEqual(self.curl("UNSUBSCRIBE", "SID: " + sid), "HTTP/1.0 412 Invalid SID\r\n\r\n")

    def test_connection_manager_initial_event(self):
        cb = self.callbacks[0]
        sid, _ = self.subscribed(cb, CMS_EVENT)
        (_, head, body), = cb.wait(1)
        self.assertEqual((head["sid"], head["seq"]), (sid, "0"))
        self.assertEqual(properties(body), [("SourceProtocolInfo", "http-get:*:video/mpeg:*"),
                                            ("SinkProtocolInfo", ""), ("CurrentConnectionIDs", "0")])

    def test_limits_per_service_and_per_host(self):
        cbs = self.callbacks
        for i in range(4):
            self.subscribed(cbs[4 if i % 2 else 0], CMS_EVENT)
        self.assertEqual(self.subscribe(CMS_EVENT, cbs[0].url())[0], "HTTP/1.0 412 Too Many Subscribers",
                         "a fifth subscription of one host")
        for host in (1, 2):
            for _ in range(2):
                self.subscribed(cbs[host], CMS_EVENT, host=host)
        self.subscribed(cbs[3], CMS_EVENT, host=3, timeout="Second-1")
        self.subscribed(cbs[3], CMS_EVENT, host=3)
        self.assertEqual(self.subscribe(CMS_EVENT, cbs[3].url(), host=3)[0], "HTTP/1.0 412 Too Many Subscribers",
                         "an eleventh subscription of the service")
        self.subscribed(cbs[3], host=3)  # the other service has room
        time.sleep(2.1)
        self.subscribed(cbs[2], CMS_EVENT, host=2)  # the expired one was purged

    def test_failed_and_expired_subscribers(self):
        dead_port = testkit.free_port()  # nothing listens there in the client namespace
        status, headers, _ = self.subscribe(callback="http://%s:%d/x" % (self.net.client_address(), dead_port))
        dead = headers["sid"]
        testkit.wait_for(lambda: "GENA: subscriber %s dropped" % dead in self.dev.output(), what="dropped")
        self.assertEqual(self.unsubscribe(dead), b"HTTP/1.0 412 Invalid SID\r\n\r\n", "removed from the list")

        brief, keeper = self.callbacks[1], self.callbacks[2]
        self.subscribed(brief, timeout="Second-1", host=1)
        self.subscribed(keeper, host=2)
        brief.wait(1)
        keeper.wait(1)
        time.sleep(2.1)
        self.change("late")
        keeper.wait(3)
        self.assertEqual(len(brief.notifies), 1, "an expired subscriber gets no events")
        self.assertEqual(self.dev.output().count("NOTIFY to %s answered" % dead), 1)

    def test_callback_without_port_goes_to_port_80(self):
        cb = CallbackServer(self.net, self.net.client_address(0, 3), 80)
        try:
            status, headers, _ = self.subscribe(raw_callback="<http://%s/cb>" % cb.address, host=3)
            self.addCleanup(self.unsubscribe, headers["sid"])
            (path, head, _), = cb.wait(1)
            self.assertEqual((path, head["host"]), ("/cb", "%s:80" % cb.address))
        finally:
            cb.close()


if __name__ == "__main__":
    testkit.main()
