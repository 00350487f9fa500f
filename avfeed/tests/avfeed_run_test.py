"""avfeed running on test patterns, with a real shared-memory reader.

The capability check reads /etc/VERSIONS, so avfeed runs in a private mount
namespace where /etc is overlaid with a VERSIONS file of the test's own.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import testkit

AVFEED = testkit.binary("avfeed/avfeed")
PROBE = testkit.binary("platform/libshm/shm_probe")
WITH_VERSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "with_versions.sh")
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def namespaces_work():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    return r.returncode == 0


@unittest.skipUnless(namespaces_work(), "needs root and unshare -m")
class PatternRunTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        self.board = self.path("board")
        self.channel = "avfrun%d_%d" % (os.getpid(), id(self) % 100000)
        self.count = 0

    def tearDown(self):
        super().tearDown()
        # A crashed or critically failed writer leaves its segment behind.
        testkit.remove_channel(self.channel)

    def avfeed(self, product, *args, env=None, cwd=None):
        self.count += 1
        scratch = self.path("ns%d" % self.count)
        full_env = {"SYSINFO_PROFILE": self.board}
        full_env.update(env or {})
        return self.start(["unshare", "-m", "sh", WITH_VERSIONS, scratch, product, AVFEED] + list(args),
                          env=full_env, cwd=cwd)

    def key(self, name):
        return testkit.board_key(self.board, name)

    def test_radar_reaches_a_reader_and_the_board(self):
        p = self.avfeed("37", "-i", "fake:radar", "-in", "cam1", "-vstd", "-v", "info", "shm://" + self.channel)
        p.wait_output("successfully opened", timeout=20)
        probe = subprocess.Popen([PROBE, "-r", "25", "-t", "6", "-T", self.channel], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        # Levels are measured over 200 ms of audio: both halves of the cycle show up.
        seen = set()
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            text = self.key("inputs/cam1/audio/0/levels")
            if text:
                levels = json.loads(text)
                if levels.get("peak"):
                    self.assertEqual(len(levels["rms"]), 2)
                    seen.add(round(levels["peak"][0]))
            time.sleep(0.05)
        self.assertIn(-100, seen, "a second of silence")
        self.assertIn(-18, seen, "a second of tone (peak 4084)")
        output = probe.communicate(timeout=30)[0]
        self.assertEqual(probe.returncode, 0, output)
        lines = output.splitlines()
        self.assertEqual(lines[0], "format 320x160 slots 60 audio 11025/2")
        reports = [re.match(r"video (\d+) fps 320x160 .* audio (\d+) frames", l) for l in lines[1:-1]]
        reports = [m for m in reports if m]
        self.assertGreaterEqual(len(reports), 5, output)
        # The rate by the stamps avfeed put on the last 60 frames (2.4 s at
        # 25 a second, all after the reader's request): the pattern sleeps a
        # frame's time after each, so no two lie closer than 40 ms, and a
        # loaded machine's late wake-ups only space some further apart; the
        # closest two lie within a quarter period more, where a pattern at
        # half its rate spaces every two by 80 ms whatever the machine does.
        stamps = [int(t) for t in re.search(r"^timestamps((?: \d+)*)$", output, re.M).group(1).split()]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertTrue(gaps, output)
        self.assertGreaterEqual(min(gaps), 39500, gaps)
        self.assertLess(min(gaps), 50000, gaps)
        self.assertGreaterEqual(len(stamps), 59, output)  # all but the one avfeed may be writing
        for m in reports[2:]:
            self.assertGreater(int(m.group(2)), 11025)  # the channel holds more than a second of audio

        self.assertIn("Set new common maximal fps: 25", p.output())
        self.assertEqual(self.key("inputs/cam1/state"), "up")
        self.assertEqual(self.key("inputs/cam1/video/0/resolution"), "320x160")
        self.assertEqual(self.key("inputs/cam1/video/0/interlaced"), "0")
        self.assertTrue(12.5 <= float(self.key("inputs/cam1/video/0/fps")) <= 27.0, self.key("inputs/cam1/video/0/fps"))
        levels = json.loads(self.key("inputs/cam1/audio/0/levels"))
        self.assertEqual(len(levels["rms"]), 2)
        self.assertEqual(len(levels["peak"]), 2)

        self.assertEqual(p.stop(signal.SIGTERM), 0)
        self.assertTrue(p.output().rstrip().endswith("<notice> Stopped (SIGTERM)"), p.output()[-500:])
        self.assertFalse(os.path.exists(os.path.join(self.board, "inputs/cam1")))

    def test_rotation_turns_the_channel(self):
        p = self.avfeed("37", "-i", "fake:checker", "-vr", "r90", "-vstd", "shm://" + self.channel)
        p.wait_output("successfully opened", timeout=20)
        probe = testkit.run([PROBE, "-r", "5", "-t", "2", self.channel], timeout=30)
        self.assertTrue(probe.stdout.startswith("format 160x320 "), probe.stdout)
        self.assertIn("fps 160x320", probe.stdout)
        self.assertEqual(p.stop(), 0)

    def test_a_platform_without_capabilities_is_a_critical_error_that_names_the_file(self):
        need = 'needs the product id from the line DEVICEID="<id>" of /etc/VERSIONS'
        cases = [
            ("none", "Capability not found (the capture-resolution check " + need +
             ", which cannot be read: No such file or directory)"),
            ("15", "Capability not found (the capture-resolution check " + need +
             "; its product id 15 has no capability table)"),
            ("", "DEVICEID in /etc/VERSIONS is not a number"),
        ]
        for product, text in cases:
            p = self.avfeed(product, "-i", "fake:radar", "-in", "cam2", "-vstd", "shm://" + self.channel)
            self.assertEqual(p.wait(30), 255, p.output())
            lines = [l for l in p.output().splitlines() if "> avfeed critical error: " in l]
            self.assertEqual(len(lines), 1, p.output())
            self.assertIn("> avfeed critical error: " + text, lines[0], "product %r" % product)

    def test_fatal_signal_writes_crashdump_once(self):
        for attempt in range(2):
            p = self.avfeed("37", "-i", "fake:black", "-vstd", "shm://%s_%d" % (self.channel, attempt), cwd=self.tmp)
            p.wait_output("successfully opened", timeout=20)
            p.signal(signal.SIGSEGV)
            self.assertEqual(p.wait(20), 1)
            with open(self.path("crashdump")) as f:
                dump = f.read()
            if attempt == 0:
                self.assertIn("avfeed", dump)
                self.assertLessEqual(len(dump.splitlines()), 20)
                with open(self.path("crashdump"), "w") as f:
                    f.write("first crash\n")
            else:
                self.assertEqual(dump, "first crash\n")

    @unittest.skipUnless(os.path.exists(FAKETIME), "needs libfaketime")
    def test_wall_clock_jump_stops_the_program(self):
        # libfaketime leaves a shared-memory object per process that exec()s or is
        # killed: remove the ones this test made.
        before = set(glob.glob("/dev/shm/*faketime_s*"))
        self.addCleanup(lambda: [os.unlink(f) for f in set(glob.glob("/dev/shm/*faketime_s*")) - before])
        offset = self.path("offset")
        with open(offset, "w") as f:
            f.write("+0\n")
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": offset, "FAKETIME_NO_CACHE": "1",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1",
               "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
        p = self.avfeed("37", "-i", "fake:radar", "-vstd", "shm://" + self.channel, env=env)
        p.wait_output("successfully opened", timeout=20)
        time.sleep(0.5)
        with open(offset, "w") as f:
            f.write("+0.5\n")  # small adjustments are tolerated
        time.sleep(1.5)
        self.assertTrue(p.running(), p.output())
        with open(offset, "w") as f:
            f.write("+10.5\n")
        self.assertEqual(p.wait(10), 0)
        out = p.output()
        self.assertIn("Time was adjusted for 10.0 sec", out)
        self.assertTrue(out.rstrip().endswith("<warning> Shutdown avfeed due to time adjustment\n"
                                              + out.rstrip().splitlines()[-1]), out)
        self.assertTrue(out.rstrip().endswith("<notice> Stopped"), out[-300:])


if __name__ == "__main__":
    testkit.main()
