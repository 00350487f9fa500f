"""A real MediaRenderer:1 on the test network: Debian's gmediarender (libupnp
and GStreamer, its sinks set to fakesink) in the client namespace, found
through the server's start-up search, listed, driven through the web API,
subscribed to (its NOTIFYs answered 200) and made to play a recording that
a web server of the server namespace serves."""

import functools
import http.server
import os
import shutil
import subprocess
import threading
import unittest

import netns
import testkit
from cd_fixtures import add_recording, recording_name, write_lines
from device_fixtures import Device, Procs, server_lines
from renderer_fixtures import WebApi, wait_listed

GMEDIARENDER = shutil.which("gmediarender")


def long_sample(folder):
    """Twenty seconds of MPEG-TS, long enough to be seen playing."""
    path = os.path.join(folder, "long.ts")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "20", "-c:v", "mpeg2video",
                    "-c:a", "mp2", "-f", "mpegts", path], check=True, timeout=120)
    return path


class FileServer:
    """An HTTP server of the server namespace: the appliance's web server
    that serves the recordings."""

    def __init__(self, net, folder, log):
        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, fmt, *args):
                log.append(self.path)

        handler = functools.partial(Handler, directory=folder)
        self.server = net.server.call(http.server.ThreadingHTTPServer, ("0.0.0.0", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
@unittest.skipUnless(GMEDIARENDER, "gmediarender is not installed")
class RealRenderer(unittest.TestCase):
    UDN = "gmr-%d" % os.getpid()

    @classmethod
    def setUpClass(cls):
        cls.tmp = testkit.tempfile.mkdtemp(prefix="morvane-gmr-")
        cls.procs = Procs()
        cls.net = None
        cls.files = None
        try:
            cls.net = netns.Network()
            channel = os.path.join(cls.tmp, "ch1")
            add_recording(long_sample(cls.tmp), channel, recording_name(1700000000, "talk"), title="The talk")
            cls.served = []
            cls.files = FileServer(cls.net, channel, cls.served)
            archive = os.path.join(cls.tmp, "archive.list")
            write_lines(archive, ["Talks, %s, *.ts, http://[ip]:%d/[fname]" % (channel, cls.files.port)])
            # The renderer first: the server finds it through its one search.
            cls.renderer = cls.procs.start(cls.net.client.argv([
                GMEDIARENDER, "-I", netns.LINKS[0][1], "-u", cls.UDN, "-f", "Peer renderer",
                "--gstout-audiosink=fakesink", "--gstout-videosink=fakesink", "--logfile=stdout"]))
            testkit.wait_for(lambda: "Ready for rendering" in cls.renderer.output() or not cls.renderer.running(),
                             timeout=20, what="gmediarender ready")
            cls.dev = Device(cls.procs, cls.net, cls.tmp, archive=archive, server=server_lines())
            cls.api = WebApi(cls.dev)
            wait_listed(cls.api, cls.UDN, timeout=20)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        code = cls.dev.proc.stop() if getattr(cls, "dev", None) else 0
        output = cls.dev.output() if getattr(cls, "dev", None) else ""
        cls.procs.close()
        if cls.files:
            cls.files.close()
        if cls.net:
            cls.net.close()
        testkit.shutil.rmtree(cls.tmp, ignore_errors=True)

    def query(self, path):
        return self.api.get("%s?device=%s" % (path, self.UDN))

    def test_listed_subscribed_and_driven(self):
        device, = [d for d in self.api.get("/getdevices") if d["UDN"] == self.UDN]
        self.assertEqual(device["FriendlyName"], "Peer renderer")
        self.assertIn(device["CurrentTransportState"], ("STOPPED", "NO_MEDIA_PRESENT"))
        testkit.wait_for(lambda: "Event NOTIFY" in self.dev.output() and ": 200" in self.dev.output(),
                         what="a NOTIFY of the renderer answered 200")
        self.assertNotIn(": 412", self.dev.output())

        self.assertEqual(self.api.get("/setvolume?device=%s&channel=Master&volume=42" % self.UDN), {"ErrorCode": 0})
        testkit.wait_for(lambda: self.api.get("/getvolume?device=%s&channel=Master" % self.UDN) ==
                         {"ErrorCode": 0, "CurrentVolume": 42}, what="the volume set")
        # gmediarender reads DesiredMute as a number: "true" leaves it unmuted.
        self.assertEqual(self.api.get("/getmute?device=%s&channel=Master" % self.UDN), {"ErrorCode": 0, "CurrentMute": 0})
        actions = self.query("/getcurrenttransportactions")
        self.assertEqual(actions["ErrorCode"], 0)
        self.assertIsInstance(actions["Actions"], list)

    def test_play_a_recording(self):
        item, = self.api.get("/getcontent?from=archive")
        self.assertEqual(item["Title"], "The talk")
        self.assertEqual(self.api.get("/play?device=%s&title=The+talk" % self.UDN), {"ErrorCode": 0})
        testkit.wait_for(lambda: self.query("/gettransportinfo").get("CurrentTransportState") == "PLAYING",
                         timeout=15, what="the renderer playing")
        testkit.wait_for(lambda: any(".ts" in p for p in self.served), what="the recording fetched: %s" % self.served)
        position = self.query("/getpositioninfo")
        self.assertEqual((position["ErrorCode"], position["TrackURI"]), (0, item["URI"]))
        self.assertEqual(self.query("/stop"), {"ErrorCode": 0})
        testkit.wait_for(lambda: self.query("/gettransportinfo").get("CurrentTransportState") == "STOPPED",
                         what="stopped")


if __name__ == "__main__":
    testkit.main()
