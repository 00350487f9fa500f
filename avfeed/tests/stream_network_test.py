"""avfeed on real network streams served by the ffmpeg CLI and GStreamer on
loopback, read back from the channel with shm_probe and the status board."""

import os
import re
import socket
import subprocess
import threading
import unittest

import testkit

AVFEED = testkit.binary("avfeed/avfeed")
PROBE = testkit.binary("platform/libshm/shm_probe")
SYSTEM_PYTHON = "/usr/bin/python3"

TESTSRC = ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
           "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"]
ENCODE = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
          "-c:a", "aac", "-ar", "48000"]

RTSP_SERVER = r"""
import sys, gi
gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1')
server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch('( videotestsrc is-live=true ! video/x-raw,width=640,height=360,framerate=25/1 '
                   '! x264enc tune=zerolatency key-int-max=25 ! rtph264pay name=pay0 pt=96 '
                   'audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! avenc_aac '
                   '! rtpmp4gpay name=pay1 pt=97 )')
factory.set_shared(True)
server.get_mount_points().add_factory('/test', factory)
server.attach(None)
print('ready', flush=True)
GLib.MainLoop().run()
"""


def probe_rates(probe):
    """Frame counts of the probe's once-a-second lines, with their sizes."""
    return [(int(m.group(1)), m.group(2))
            for m in re.finditer(r"^video (\d+) fps (\d+x\d+)", probe.output(), re.M)]


def rtsp_server_available():
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    r = subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('GstRtspServer', '1.0')"],
                       capture_output=True)
    return r.returncode == 0


class StreamCase(testkit.TempDirTest):
    """Runs avfeed in a private mount namespace that shows a product id in
    /etc/VERSIONS, with its own status board."""

    def setUp(self):
        super().setUp()
        self.channel = "avf2-%d-%s" % (os.getpid(), self._testMethodName)
        self.instance = "cam1"
        self.board = self.path("sysinfo")
        os.makedirs(self.path("etc-up"))
        os.makedirs(self.path("etc-work"))
        with open(self.path("etc-up", "VERSIONS"), "w") as f:
            f.write('DEVICEID="14"\n')

    def tearDown(self):
        super().tearDown()
        testkit.remove_channel(self.channel)

    def avfeed(self, url, *args, level="6"):
        script = ("mount --make-rprivate / && "
                  "mount -t overlay overlay -o lowerdir=/etc,upperdir=%s,workdir=%s /etc && "
                  'exec "$@"' % (self.path("etc-up"), self.path("etc-work")))
        argv = ["unshare", "-m", "sh", "-c", script, "avfeed", AVFEED, "-i", url, "-in", self.instance,
                "-vstd", "-v", level, *args, "shm://" + self.channel]
        return self.start(argv, env={"SYSINFO_PROFILE": self.board})

    def probe(self, seconds=0):
        return self.start([PROBE, "-t", str(seconds), self.channel])

    def key(self, name):
        return testkit.board_key(self.board, os.path.join("inputs", self.instance, name))

    def ffmpeg(self, *args):
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *args])

    def http_server(self, port):
        return self.ffmpeg("-re", *TESTSRC, *ENCODE, "-f", "mpegts", "-listen", "1",
                           "http://127.0.0.1:%d" % port)

    def wait_frames(self, probe, seconds, timeout=30):
        """Waits for `seconds` report lines with frames; returns them."""
        testkit.wait_for(lambda: len([r for r in probe_rates(probe) if r[0] > 0]) >= seconds, timeout,
                         what="frames in the channel:\n" + probe.output())
        return [r for r in probe_rates(probe) if r[0] > 0]

    def assert_steady_25fps(self, probe):
        rates = self.wait_frames(probe, 9)
        sizes = {size for _, size in rates}
        self.assertEqual({"640x360"}, sizes)
        # The first second may be partial; the rest runs at the source's rate. A loaded
        # machine delays frames from one second into the next, so the rate is averaged.
        steady = [n for n, _ in rates[1:9]]
        self.assertTrue(20 <= sum(steady) / len(steady) <= 30, rates)


class HttpStreamTest(StreamCase):
    def test_http_stream_fills_channel_and_status_and_survives_server_restart(self):
        port = testkit.free_port()
        server = self.http_server(port)
        url = "http://127.0.0.1:%d" % port
        feed = self.avfeed(url)
        feed.wait_output("successfully opened", 20)
        probe = self.probe()
        self.assert_steady_25fps(probe)

        self.assertEqual("up", self.key("state"))
        self.assertEqual("h264", self.key("video/0/codec"))
        self.assertEqual("aac", self.key("audio/0/codec"))
        self.assertEqual("48000", self.key("audio/0/sample_rate"))
        self.assertEqual("640x360", self.key("video/0/resolution"))
        testkit.wait_for(lambda: self.key("video/0/input_fps"), 10, what="input_fps")
        self.assertAlmostEqual(25.0, float(self.key("video/0/input_fps")), delta=3.0)

        # The server goes away: the input restarts and keeps retrying quietly.
        # (The first open may already have waited for the server to come up.)
        quiet = "Cannot open capture device, will keep trying silently"
        quiet_before = feed.output().count(quiet)
        server.stop()
        feed.wait_output("%s reached eof, restart device" % url, 15)
        testkit.wait_for(lambda: feed.output().count(quiet) > quiet_before, 15, what=quiet)
        reopened = feed.output().count("successfully opened")

        # It comes back: capture resumes on the same channel.
        self.http_server(port)
        testkit.wait_for(lambda: feed.output().count("successfully opened") > reopened, 30,
                         what="reopen after the server returned")
        before = len(probe_rates(probe))
        testkit.wait_for(lambda: any(n > 10 for n, _ in probe_rates(probe)[before:]), 20,
                         what="frames after the server returned")
        self.assertEqual(quiet_before + 1, feed.output().count(quiet), feed.output())
        self.assertEqual(0, feed.stop())

    def test_playlist_cannot_make_ffmpeg_open_local_files(self):
        secret = self.path("local.ts")
        testkit.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                     "testsrc2=size=320x240:rate=25", "-t", "1", "-c:v", "libx264", "-f", "mpegts", secret])
        os.makedirs(self.path("www"))
        with open(self.path("www", "live.m3u8"), "w") as f:
            f.write("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile://%s\n#EXT-X-ENDLIST\n" % secret)
        port = testkit.free_port()
        web = self.start(["python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", self.path("www"),
                          str(port)])
        url = "http://127.0.0.1:%d/live.m3u8" % port
        self.assertTrue(testkit.wait_listening(web, port), web.output())
        feed = self.avfeed(url, level="7")
        feed.wait_output("not on whitelist", 20)
        self.assertNotIn("successfully opened", feed.output())
        self.assertEqual(0, feed.stop())

    def test_ffmpeg_lines_hide_url_credentials(self):
        os.makedirs(self.path("www"))
        r = testkit.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc2=size=320x240:rate=25", "-t", "1", "-c:v", "libx264", "-f", "mpegts",
                         self.path("www", "seg.ts")])
        self.assertEqual(0, r.returncode, r.stderr)
        port = testkit.free_port()
        with open(self.path("www", "live.m3u8"), "w") as f:
            f.write("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nhttp://user:secret@127.0.0.1:%d/seg.ts\n"
                    "#EXT-X-ENDLIST\n" % port)
        web = self.start(["python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", self.path("www"),
                          str(port)])
        self.assertTrue(testkit.wait_listening(web, port), web.output())
        feed = self.avfeed("http://user:secret@127.0.0.1:%d/live.m3u8" % port)
        # FFmpeg's own line about the segment it opens.
        feed.wait_output("Opening 'http://***@127.0.0.1:%d/seg.ts' for reading" % port, 20)
        self.assertEqual(0, feed.stop())
        self.assertNotIn("secret", feed.output())

    def test_stop_during_a_blocking_open_returns_promptly(self):
        # A server that accepts and never answers keeps FFmpeg waiting.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        conns = []
        threading.Thread(target=lambda: conns.append(listener.accept()), daemon=True).start()
        try:
            feed = self.avfeed("http://127.0.0.1:%d/" % listener.getsockname()[1])
            feed.wait_output("opening 'http://", 15)
            testkit.wait_for(lambda: conns, 10, what="connection from avfeed")
            self.assertEqual(0, feed.stop(timeout=5))
            self.assertIn("Stopped (SIGTERM)", feed.output())
        finally:
            for c, _ in conns:
                c.close()
            listener.close()


class RtpStreamTest(StreamCase):
    def test_rtp_mpegts_stream(self):
        port = testkit.free_port(socket.SOCK_DGRAM)
        self.ffmpeg("-re", *TESTSRC, *ENCODE, "-f", "rtp_mpegts", "rtp://127.0.0.1:%d" % port)
        feed = self.avfeed("rtp://127.0.0.1:%d" % port, "-csc")
        feed.wait_output("successfully opened", 20)
        self.assert_steady_25fps(self.probe())
        self.assertEqual("h264", self.key("video/0/codec"))
        self.assertEqual(0, feed.stop())


@unittest.skipUnless(rtsp_server_available(), "GStreamer RTSP server not available")
class RtspStreamTest(StreamCase):
    def test_rtsp_stream_and_timeout_when_server_goes_away(self):
        port = testkit.free_port()
        script = self.path("rtsp_server.py")
        with open(script, "w") as f:
            f.write(RTSP_SERVER)
        server = self.start([SYSTEM_PYTHON, script, str(port)])
        server.wait_output("ready", 15)
        url = "rtsp://127.0.0.1:%d/test" % port
        feed = self.avfeed(url, "-stimeout", "2000", level="7")
        feed.wait_output("successfully opened", 30)
        self.assert_steady_25fps(self.probe())
        self.assertEqual("h264", self.key("video/0/codec"))
        self.assertEqual("aac", self.key("audio/0/codec"))
        self.assertEqual("48000", self.key("audio/0/sample_rate"))
        # The first publication falls at the start of supervision; this FFmpeg
        # gives no RTP counters, so there is nothing to publish.
        self.assertIsNone(self.key("video/0/statistics"))
        self.assertIsNone(self.key("audio/0/statistics"))
        self.assertNotIn("rtp statistics", feed.output())

        server.stop()
        testkit.wait_for(lambda: re.search(r"%s (connection timed out|reached eof|I/O error), restart device"
                                           % re.escape(url), feed.output()), 15, what="restart after timeout")
        self.assertEqual(0, feed.stop())


if __name__ == "__main__":
    testkit.main()
