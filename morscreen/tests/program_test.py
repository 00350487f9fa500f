"""The morscreen program itself on an 800x480 X server of the test's own:
the backlight program at start, SIGHUP reloads, and SIGTERM and SIGINT
ending the program with status 0, also with a rotated view."""

import os
import signal
import stat
import subprocess

import testkit

MORSCREEN = testkit.binary("morscreen/morscreen")
XVFB = os.environ.get("XVFB", "Xvfb")


class ProgramTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            [XVFB, "-displayfd", str(write_end), "-screen", "0", "800x480x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()
        self.addCleanup(self.stop_xvfb)
        header = "##config file, version 1\n"
        for name in ("factory.cf", "default.cf"):
            with open(self.path(name), "w") as f:
                f.write(header)
        self.backlight = self.path("backlight")
        with open(self.backlight, "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "$(dirname "$0")/backlight.log"\n')
        os.chmod(self.backlight, stat.S_IRWXU)
        self.env = {
            "DISPLAY": self.display,
            "QT_QPA_PLATFORM": "xcb",
            "FACTORY_PROFILE": self.path("factory.cf"),
            "CONFIG_PROFILE": self.path("default.cf"),
            "SYSINFO_PROFILE": self.path("board"),
        }

    def stop_xvfb(self):
        self.xvfb.terminate()
        self.xvfb.wait(10)

    def backlight_calls(self):
        try:
            with open(self.path("backlight.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start_morscreen(self, *args):
        return self.start([MORSCREEN, "--vstd", "--logname=", *args], env=self.env,
                          cwd=os.path.dirname(MORSCREEN))

    def test_backlight_at_start_hangup_and_terminate(self):
        p = self.start_morscreen("--backlight-ctl", self.backlight)
        testkit.wait_for(lambda: self.backlight_calls() == ["128"], what="backlight 128")
        p.wait_output("Configuration was reloaded", timeout=20)
        with open(self.path("default.cf"), "a") as f:
            f.write("::feednode1:NAME::One\n")
        p.signal(signal.SIGHUP)
        testkit.wait_for(lambda: p.output().count("Configuration was reloaded") == 2, what="second reload")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())

    def test_level_rotation_and_interrupt(self):
        p = self.start_morscreen("--backlight-ctl", self.backlight, "-b", "77", "--rotate", "90")
        testkit.wait_for(lambda: self.backlight_calls() == ["77"], what="backlight 77")
        p.wait_output("Configuration was reloaded", timeout=20)
        self.assertEqual(p.stop(signal.SIGINT), 0, p.output())
        self.assertNotIn("failed to add widget", p.output())


if __name__ == "__main__":
    testkit.main()
