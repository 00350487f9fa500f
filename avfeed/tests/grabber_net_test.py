"""avfeed on a network frame grabber: netgrabber_peer in a network namespace
the test makes, avfeed in another one on the same bridge with a "net:" or
"sn:" input, shm_probe reading the channel. Losses and restarts of the
grabber, logins, and mode changes of the grabber while capturing.

Needs root, ip and unshare (network and mount namespaces); the namespaces
are removed at the end, and ones a killed run left behind by the next run.
"""

import errno
import os
import re
import shutil
import subprocess
import time
import unittest

import testkit

AVFEED = testkit.binary("avfeed/avfeed")
PROBE = testkit.binary("platform/libshm/shm_probe")
PEER = testkit.binary("capkit/netgrabber_peer")
WITH_VERSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "with_versions.sh")
PREFIX = "avnet-"
GRABBER = "198.51.100.2"


def ip(*args):
    return subprocess.run(["ip"] + list(args), capture_output=True).returncode == 0


def remove_stale():
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return
    for name in names:
        if not name.startswith(PREFIX):
            continue
        try:
            os.kill(int(name[len(PREFIX):].split("-")[0]), 0)
        except ProcessLookupError:
            ip("netns", "del", name)
        except (OSError, ValueError):
            pass


class Lab:
    """An SDK namespace with a bridge (198.51.100.1/24) and a grabber
    namespace on it (198.51.100.2)."""

    def __init__(self):
        base = "%s%d-" % (PREFIX, os.getpid())
        self.sdk, self.grabber, self.names = base + "sdk", base + "g0", []

    def start(self):
        remove_stale()
        for name in (self.sdk, self.grabber):
            if not ip("netns", "add", name):
                return False
            self.names.append(name)
            if not ip("-n", name, "link", "set", "lo", "up"):
                return False
        s, g = self.sdk, self.grabber
        return all([
            ip("-n", s, "link", "add", "br0", "type", "bridge"),
            ip("-n", s, "addr", "add", "198.51.100.1/24", "dev", "br0"),
            ip("-n", s, "link", "set", "br0", "up"),
            ip("-n", s, "route", "add", "default", "dev", "br0"),
            ip("-n", s, "link", "add", "vg0", "type", "veth", "peer", "name", "eth0", "netns", g),
            ip("-n", s, "link", "set", "vg0", "master", "br0"),
            ip("-n", s, "link", "set", "vg0", "up"),
            ip("-n", g, "addr", "add", GRABBER + "/24", "dev", "eth0"),
            ip("-n", g, "link", "set", "eth0", "up"),
        ])

    def stop(self):
        for name in self.names:
            ip("netns", "del", name)
        self.names = []


def usable():
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def probe_rates(output):
    return [(int(m.group(1)), m.group(2)) for m in re.finditer(r"^video (\d+) fps (\d+x\d+)", output, re.M)]


@unittest.skipUnless(usable(), "needs root, ip and unshare")
class GrabberNetTest(testkit.TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.addClassCleanup(cls.lab.stop)
        if not cls.lab.start():
            raise unittest.SkipTest("cannot make network namespaces here")

    def setUp(self):
        super().setUp()
        self.board = self.path("board")
        self.channel = "avfnet%d_%d" % (os.getpid(), id(self) % 100000)
        self.count = 0

    def tearDown(self):
        super().tearDown()
        testkit.remove_channel(self.channel)

    def peer(self, *args):
        # One at a time: a case that failed leaves its own running.
        if getattr(self, "last_peer", None):
            self.last_peer.stop()
        p = self.start(["ip", "netns", "exec", self.lab.grabber, PEER] + list(args), stdin=subprocess.PIPE)
        p.wait_output("listening tcp", timeout=10)
        self.last_peer = p
        return p

    def command(self, peer, line):
        before = peer.output().count("ok " + line.split()[0])
        peer.p.stdin.write((line + "\n").encode())
        peer.p.stdin.flush()
        testkit.wait_for(lambda: peer.output().count("ok " + line.split()[0]) > before, 10, what=line)

    def avfeed(self, *args):
        self.count += 1
        scratch = self.path("ns%d" % self.count)
        return self.start(["ip", "netns", "exec", self.lab.sdk, "unshare", "-m", "sh", WITH_VERSIONS, scratch, "37",
                           AVFEED] + list(args) + ["-vstd", "-v", "info", "shm://" + self.channel],
                          env={"SYSINFO_PROFILE": self.board})

    def probe(self, seconds=3):
        r = testkit.run([PROBE, "-r", "25", "-t", str(seconds), self.channel], timeout=30)
        return r.stdout

    def assert_frames(self, size, what=""):
        """The channel comes to carry size frames; how many a second a
        loaded machine gets is not bounded from below."""
        seen = {}

        def carried():
            output = seen["output"] = self.probe()
            # The channel may still be reopened for the first mode the grabber sends.
            return output.startswith("format %s " % size) and any(
                count > 0 and s == size for count, s in probe_rates(output))
        try:
            testkit.wait_for(carried, 60, what="%s frames" % size)
        except AssertionError as e:
            self.fail("%s %s\n%s" % (e, what, seen.get("output", "")))

    def test_net_address_captures_into_the_channel(self):
        peer = self.peer("--mode", "320x160@60000", "--fps", "25", "--property", "15=0x20")
        p = self.avfeed("-i", "net:" + GRABBER, "-in", "grab1")
        p.wait_output("successfully opened", timeout=20)
        self.assert_frames("320x160")
        self.assertIn("Capkit 'net:%s', video started" % GRABBER, p.output())
        self.assertEqual(testkit.board_key(self.board, "inputs/grab1/video/0/resolution"), "320x160")
        self.assertEqual(testkit.board_key(self.board, "inputs/grab1/video/0/interlaced"), "1",
                         "the grabber's current-mode details, read when the device starts")
        self.assertIn("stream started format=0x700", peer.output())

        # A mode change reported by the grabber while it streams: the mode
        # callback runs on the connection's reader and must not wait there;
        # the details are read again for the new mode, off that thread.
        self.command(peer, "notify mode 320 160 50000")
        p.wait_output("Video mode 320x160@50000i", timeout=10)
        self.assert_frames("320x160", "after the mode change")
        testkit.wait_for(lambda: testkit.board_key(self.board, "inputs/grab1/video/0/interlaced") == "1", 5,
                         what="the interlacing after the mode change")
        self.assertEqual(p.stop(), 0)

    def test_serial_number_is_found_by_discovery(self):
        self.peer("--mode", "320x160@60000", "--fps", "25", "--serial", "SN-AVF1")
        p = self.avfeed("-i", "sn:SN-AVF1", "-vr", "r90")
        p.wait_output("successfully opened", timeout=20)
        self.assert_frames("160x320")
        self.assertEqual(p.stop(), 0)

    def test_reopens_after_a_drop_and_a_restart(self):
        peer = self.peer("--mode", "320x160@60000", "--fps", "25", "--restart-delay", "1500")
        p = self.avfeed("-i", "net:" + GRABBER)
        p.wait_output("successfully opened", timeout=20)
        self.assert_frames("320x160")
        for n, command in enumerate(["drop", "restart"], start=2):
            self.command(peer, command)
            testkit.wait_for(lambda: p.output().count("device disconnected") >= n - 1, 10, what="the disconnection")
            testkit.wait_for(lambda: p.output().count("successfully opened") >= n, 20, what="the reopening")
            self.assert_frames("320x160", "after " + command)
        self.assertEqual(p.stop(), 0)

    def test_a_broken_message_drops_the_connection_and_it_is_opened_again(self):
        # A frame cut short waits out the reply time-out; random bytes end the
        # reading at once (a body over the ceiling or shorter than its kind's).
        for n, command in enumerate(["cut-frame", "random 100000"], start=1):
            with self.subTest(command):
                peer = self.peer("--mode", "320x160@60000", "--fps", "25")
                p = self.avfeed("-i", "net:" + GRABBER)
                p.wait_output("successfully opened", timeout=20)
                self.assert_frames("320x160")
                self.command(peer, command)
                p.wait_output("device disconnected", timeout=15)
                dropped = [line for line in p.output().splitlines() if "connection dropped" in line]
                self.assertEqual(len(dropped), 1, p.output())
                testkit.wait_for(lambda: p.output().count("successfully opened") >= 2, 20, what="the reopening")
                self.assert_frames("320x160", "after " + command)
                self.assertEqual(p.stop(), 0)

    def test_a_serial_is_taken_only_from_the_grabber_that_has_it(self):
        # One answers every discovery with its own name; one claims the serial
        # asked for but reports its own over the connection.
        for args, connects in [(["--discovery-any"], False), (["--discovery-name", "REAL123"], True)]:
            with self.subTest(args[0]):
                peer = self.peer("--mode", "320x160@60000", "--serial", "HOSTILE01", *args)
                p = self.avfeed("-i", "sn:REAL123")
                testkit.wait_for(lambda: peer.output().count("discovery answered") >= 2, 20, what="two sweeps")
                p.wait_output("device isn't found", timeout=20)
                self.assertNotIn("successfully opened", p.output())
                self.assertEqual("connection 1" in peer.output(), connects, peer.output())
                if connects:
                    self.assertIn("has serial HOSTILE01, not REAL123", p.output())
                self.assertEqual(p.stop(), 0)

    def test_a_stop_signal_is_heard_while_a_reply_hangs(self):
        # The serial's reply stops after 10 bytes, or leaves a byte every 2 s:
        # the open waits on it, and SIGTERM still ends avfeed within a second.
        for switch in ["--cut-reply", "--drip-reply"]:
            with self.subTest(switch):
                peer = self.peer("--mode", "320x160@60000", switch, "12")
                p = self.avfeed("-i", "net:" + GRABBER, "-in", "hang1")
                peer.wait_output("reply ", timeout=20)
                time.sleep(0.5)
                began = time.monotonic()
                self.assertEqual(p.stop(timeout=5), 0)
                # A second, with room for a loaded machine; before, it never ended.
                self.assertLess(time.monotonic() - began, 2.0, p.output())
                self.assertIn("Stopped (SIGTERM)", p.output())
                self.assertIsNone(testkit.board_key(self.board, "inputs/hang1/state"), "the board is left clean")

    def test_logins(self):
        with open(self.path("password"), "w") as f:
            f.write("s3cret\n")
        peer = self.peer("--flags", "0", "--user", "admin", "--password-file", self.path("password"),
                         "--mode", "320x160@60000")
        p = self.avfeed("-i", "net:" + GRABBER, "-u", "admin", "-p", "s3cret")
        p.wait_output("successfully opened", timeout=20)
        self.assertIn("login granted user=admin", peer.output())
        self.assertEqual(p.stop(), 0)

        # A wrong password fails the open, which is retried once a second:
        # one login each time, never a loop of them.
        p = self.avfeed("-i", "net:" + GRABBER, "-u", "admin", "-p", "Wr0ngPw")
        p.wait_output("authorization on device failed", timeout=20)
        start, began = peer.output().count("challenge sent"), time.monotonic()
        testkit.wait_for(lambda: peer.output().count("challenge sent") >= start + 3, 15, what="three more logins")
        self.assertGreater(time.monotonic() - began, 1.8, "a pause between the attempts")
        self.assertNotIn("successfully opened", p.output())
        self.assertNotIn("Wr0ngPw", p.output() + peer.output())
        self.assertEqual(p.stop(), 0)

        p = self.avfeed("-i", "net:" + GRABBER)
        p.wait_output("device requires username for connect", timeout=20)
        self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    testkit.main()
