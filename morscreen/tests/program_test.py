"""The morscreen program itself on an 800x480 X server of the test's own:
the backlight program at start, SIGHUP reloads, and SIGTERM and SIGINT
ending the program with status 0, also with a rotated view, a start
without a display ending with status 1, and the warnings naming a factory
profile that cannot be read and a missing pictures folder; the screens it
switches to (its log), its threads, the saved state at exit, the firmware
update, the schedule service on a private bus and audio on a null device."""

import glob
import os
import signal
import stat
import subprocess

import schedulebus
import testkit

MORSCREEN = testkit.binary("morscreen/morscreen")
SHM_FEED = testkit.binary("platform/libshm/shm_feed")
XVFB = os.environ.get("XVFB", "Xvfb")


class Program(testkit.TempDirTest):
    """An X server of the test's own and the program's environment."""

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
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + self.path("no-bus"),
        }
        if testkit.gl_preload():
            self.env["LD_PRELOAD"] = " ".join(testkit.gl_preload())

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



class ProgramTest(Program):
    def test_backlight_at_start_hangup_and_terminate(self):
        p = self.start_morscreen("--backlight-ctl", self.backlight)
        testkit.wait_for(lambda: self.backlight_calls() == ["128"], what="backlight 128")
        p.wait_output("Configuration was reloaded", timeout=20)
        with open(self.path("default.cf"), "a") as f:
            f.write("::feednode1:NAME::One\n")
        p.signal(signal.SIGHUP)
        testkit.wait_for(lambda: p.output().count("Configuration was reloaded") == 2, what="second reload")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
        self.assertNotIn("Factory profile", p.output())
        self.assertNotIn("Pictures folder", p.output())

    def test_unreadable_factory_profile_and_missing_pictures_are_named(self):
        missing = self.path("no-such", "factory.cf")
        env = dict(self.env, FACTORY_PROFILE=missing)
        # Started outside the folder the pictures are read from.
        p = self.start([MORSCREEN, "--vstd", "--logname="], env=env, cwd=self.tmp)
        p.wait_output("Configuration was reloaded", timeout=20)
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
        warnings = [l for l in p.output().splitlines() if "<warning>" in l]
        self.assertEqual(1, sum("Factory profile '%s' cannot be read (No such file or directory)" % missing in l
                                for l in warnings), p.output())
        self.assertEqual(1, sum("Pictures folder '%s' not found" % self.path("image") in l for l in warnings),
                         p.output())

    def test_no_display_is_a_failed_start(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(self.env)
        del env["DISPLAY"]
        r = subprocess.run([MORSCREEN, "--vstd", "--logname="], env=env, cwd=os.path.dirname(MORSCREEN),
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('morscreen: cannot open the display (QT_QPA_PLATFORM "xcb", DISPLAY "")', r.stderr)

    def test_level_rotation_and_interrupt(self):
        p = self.start_morscreen("--backlight-ctl", self.backlight, "-b", "77", "--rotate", "90")
        testkit.wait_for(lambda: self.backlight_calls() == ["77"], what="backlight 77")
        p.wait_output("Configuration was reloaded", timeout=20)
        self.assertEqual(p.stop(signal.SIGINT), 0, p.output())
        self.assertNotIn("failed to add widget", p.output())


def channel_id(n):
    """Channel ids of this run (digits only): the pid, then n."""
    return "%d%d" % (os.getpid(), n)


def thread_names(pid):
    names = []
    for comm in glob.glob("/proc/%d/task/*/comm" % pid):
        try:
            with open(comm) as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names


class ScreensTest(Program):
    """The screen controller in the running program, told by its log."""

    def setUp(self):
        super().setUp()
        # Doubles of the configuration tools: each call is one line.
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        for name in ("configdb", "saveconfig"):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write('#!/bin/sh\necho "$(basename "$0") $*" >> "%s"\n' % self.path("tools.log"))
            os.chmod(os.path.join(bin_dir, name), stat.S_IRWXU)
        self.env["PATH"] = bin_dir + ":" + os.environ["PATH"]

    def set_config(self, *lines):
        with open(self.path("default.cf"), "w") as f:
            f.write("##config file, version 1\n" + "".join(line + "\n" for line in lines))

    def channels(self, *numbers, extra=()):
        return ["::feednode%s:CODEC::h264" % channel_id(n) for n in numbers] + list(extra)

    def tool_calls(self):
        try:
            with open(self.path("tools.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start_panel(self, *args):
        p = self.start_morscreen("-v", "debug", "-ils", *args)
        p.wait_output("Configuration was reloaded", timeout=20)
        return p

    def switched(self, p, state, count=1):
        testkit.wait_for(lambda: p.output().count("Switch to state: '%s'" % state) >= count,
                         what="switch to %s" % state)

    def feed(self, n, *args):
        name = "channel" + channel_id(n)
        self.addCleanup(testkit.remove_channel, name)
        return self.start([SHM_FEED, "-s", "320x240", "-r", "25", *args, name])

    def test_start_screen_reloads_and_threads(self):
        self.set_config(*self.channels(2, 10, 1))
        p = self.start_panel()
        self.switched(p, "STATE_GRID")
        p.wait_output("Configuration reloaded. 3 eligible channel(s)")
        self.assertIn("ChCtrl", thread_names(p.pid))
        # The bus is absent: one error line, the panel carries on.
        p.wait_output("connectToDBus: Cannot connect to D-Bus (system bus is not connected)")

        self.set_config()
        p.signal(signal.SIGHUP)
        self.switched(p, "STATE_NO_CHANNELS")

        # One channel with a feeder: its preview ticks on a thread of its own.
        self.feed(1)
        self.set_config(*self.channels(1))
        p.signal(signal.SIGHUP)
        self.switched(p, "STATE_PREVIEW")
        timeline = ("VT channel" + channel_id(1))[:15]
        testkit.wait_for(lambda: timeline in thread_names(p.pid), what="timeline thread")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
        # The state saved at exit: the preview of that channel.
        calls = self.tool_calls()
        self.assertIn("configdb set morscreen/state SAVED_CHANNEL_ID %s" % channel_id(1), calls)
        self.assertIn("configdb set morscreen/state SAVED_SCREEN STATE_PREVIEW", calls)
        self.assertEqual(calls[-1], "saveconfig -d Current channel ID, audio volume, screen are saved")

    def test_firmware_update_and_terminate(self):
        self.set_config(*self.channels(1))
        os.makedirs(self.path("board", "system"))
        with open(self.path("board", "system", "ksl_flash"), "w") as f:
            f.write("50%")
        p = self.start_panel()
        self.switched(p, "STATE_GRABBER_UPDATE_IN_PROGRESS")
        with open(self.path("board", "system", "ksl_flash"), "w") as f:
            f.write(" error ")
        self.switched(p, "STATE_GRABBER_UPDATE_ERROR")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
        self.assertEqual(self.tool_calls(), [])
        self.assertNotIn("ChCtrl", p.output())

    def test_pin_and_screen_saver(self):
        self.set_config(*self.channels(1, 2, extra=["::morscreen:PIN::1234"]))
        p = self.start_panel("-t", "1")
        self.switched(p, "STATE_PIN")
        self.switched(p, "STATE_SCREEN_SAVER")
        self.assertNotIn("1234", p.output())
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())

    def test_schedule_service(self):
        bus = schedulebus.PrivateBus(self.tmp)
        self.addCleanup(bus.close)
        service = schedulebus.FakeSchedule(bus, self.tmp)
        self.addCleanup(service.close)
        self.env.update(bus.env())
        self.set_config(*self.channels(1, 2, extra=["::cms:TYPE::xibo"]))
        p = self.start_panel()
        p.wait_output("connectToDBus: D-Bus connections to com.morvane.Schedule established")
        self.switched(p, "STATE_GRID")
        service.emit("reminder", '{"reason":"start","event":{"start":1900000000,"finish":1900003600,'
                                 '"status":"scheduled","id":"e1","reminders":[]}}')
        self.switched(p, "STATE_SCHEDULE_EVENT_STATUS")

        # A service that does not answer holds the panel for the call's time-out only.
        service.delay(20000)
        service.emit("modified", "")
        p.wait_output("getEvent: D-Bus error", timeout=8)
        p.signal(signal.SIGHUP)
        testkit.wait_for(lambda: p.output().count("Configuration reloaded. 2 eligible") >= 2, timeout=5,
                         what="a reload after the slow call")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())

    def test_one_audio_channel_is_played(self):
        home = self.path("home")
        os.mkdir(home)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write('pcm.!default {\n type file\n slave.pcm "null"\n file "%s"\n format "raw"\n'
                    ' hint { show on description "test output" }\n}\n' % self.path("played.raw"))
        self.env.update({"HOME": home, "PULSE_SERVER": "unix:" + self.path("no-pulse")})
        self.feed(1, "-a", "48000")
        self.set_config(*self.channels(1, extra=["::feednode%s:AUDIO::on" % channel_id(1),
                                                 "::feednode%s:AUDIOPRESET::aac;48000" % channel_id(1)]))
        p = self.start_panel("-a", "default")
        self.switched(p, "STATE_PREVIEW")
        p.wait_output("Audio playback started")
        testkit.wait_for(lambda: os.path.exists(self.path("played.raw")) and
                         os.path.getsize(self.path("played.raw")) > 0, what="audio played")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())


if __name__ == "__main__":
    testkit.main()
