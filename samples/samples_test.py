"""Every sample configuration loads as it is, read by the program that reads it
on the appliance: mediaserver, outframe, morscreen, reclist and avfeed. Nothing
is written outside the test's folder: the samples' /tmp/morvane paths are only
read (a missing recordings folder is an empty channel), and state the
programs write is pointed into the test's folder."""

import json
import os
import shutil
import signal
import subprocess
import unittest
import urllib.request

import testkit

SAMPLES = os.path.join(testkit.SOURCE, "samples")
MEDIASERVER = testkit.binary("mediaserver/mediaserver")
OUTFRAME = testkit.binary("outframe/outframe")
MORSCREEN = testkit.binary("morscreen/morscreen")
RECLIST = testkit.binary("reclist/reclist")
AVFEED = testkit.binary("avfeed/avfeed")
SHM_FEED = testkit.binary("platform/libshm/shm_feed")
DRM_STANDIN = testkit.binary("platform/drm/libdrm_standin.so")


def sample(*parts):
    return os.path.join(SAMPLES, *parts)


def is_root_with(*programs):
    return os.geteuid() == 0 and all(shutil.which(p) for p in programs)


def gui_env(preload=()):
    """The preloads of a Qt program under Xvfb (the GUI environment has the rest)."""
    preload = list(preload) + testkit.gl_preload()
    return {"LD_PRELOAD": " ".join(preload)} if preload else {}


class SampleTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        self.board = self.path("board")

    def xvfb(self, size):
        """An X server of the test's own; returns its DISPLAY."""
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24", "-nolisten", "tcp"],
                                pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            display = ":" + f.readline().strip()

        def stop():
            xvfb.terminate()
            xvfb.wait(10)
        self.addCleanup(stop)
        return display

    def feed(self, name, *args):
        self.addCleanup(testkit.remove_channel, name)
        p = self.start([SHM_FEED, "-s", "640x360", "-r", "25", *args, name])
        p.wait_output("open ", timeout=10)
        return p


class MediaserverSamples(SampleTest):
    @unittest.skipUnless(is_root_with("unshare", "ip"), "needs root for a network namespace")
    def test_device_server_and_list_files_load_and_are_served(self):
        # The interface the sample names exists only in this namespace.
        setup = ("ip link set lo up && ip link add morv0 type veth peer name morv1 && "
                 "ip addr add 192.168.77.1/24 dev morv0 && ip link set morv1 up && ip link set morv0 up && exec \"$@\"")
        p = self.start(["unshare", "-n", "sh", "-c", setup, "sh", MEDIASERVER,
                        "-device", sample("mediaserver", "device.conf"),
                        "-server", sample("mediaserver", "server.conf"),
                        "-livestream", sample("mediaserver", "livestreams.list"),
                        "-archive", sample("mediaserver", "archive.list"), "-vstd", "-v", "info"],
                       env={"UPNP_RUNTIME_DIR": self.path("upnp")})
        # The server says it creates the port file, then writes it.
        p.wait_output("Create file server.port", timeout=20)
        self.assertNotIn("Bad configuration", p.output())
        port_file = self.path("upnp", "server.port")
        testkit.wait_for(lambda: os.path.exists(port_file), 10, what="the port file")
        with open(port_file) as f:
            self.assertEqual(f.read().strip(), "50080")
        # The web API answers loopback; the namespace's own loopback is reached from inside it.
        fetch = ("import sys, urllib.request\n"
                 "get = lambda what: urllib.request.urlopen('http://127.0.0.1:50080/getcontent?from=' + what,"
                 " timeout=10).read().decode()\n"
                 "get('archive')\n"
                 "sys.stdout.write(get('livestreams'))\n")
        r = testkit.run(["nsenter", "-t", str(p.pid), "-n", "python3", "-c", fetch], timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr + p.output())
        content = json.loads(r.stdout)
        self.assertEqual([(c["Title"], c["URI"]) for c in content],
                         [("Lecture hall", "http://192.168.77.1:8080/live/lecture.ts"),
                          ("Camera 2", "http://192.168.77.1:8080/live/camera2.ts")])
        # The archive list's channel: its folder is looked at (it need not exist).
        self.assertRegex(p.output(), r"(Failed to open archive directory|Archive directory) "
                                     r"'/tmp/morvane/recordings/video1'")
        self.assertEqual(p.stop(), 0, p.output())


class OutframeSamples(SampleTest):
    def test_outputs_and_standin_state_drive_hdmi1(self):
        display = self.xvfb("1920x1080")
        self.feed("samples%d" % os.getpid())
        env = {"DISPLAY": display, "SYSINFO_PROFILE": self.board,
               "EXTDISPLAY_OUTPUTS_CONFIG": sample("outframe", "outputs.json"),
               "DRM_STANDIN_STATE": sample("outframe", "drm-standin.json"),
               "OUTFRAME_QPA_PLATFORM": "xcb", "XDG_RUNTIME_DIR": self.path("run")}
        os.makedirs(self.path("run"), mode=0o700)
        env.update(gui_env([DRM_STANDIN]))
        r = testkit.run([OUTFRAME, "-o", "HDMI1", "-v", "samples%d" % os.getpid(), "--vstd",
                         "--sysinfo", "displays/hdmi1", "--timeout", "3"], env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        key = lambda name: testkit.board_key(self.board, "displays/hdmi1/" + name)
        self.assertEqual((key("state"), key("mode"), key("resolution")), ("up", "1920x1080@60", "1920x1080"))


class MorscreenSamples(SampleTest):
    def test_profile_environment_and_doubles_give_two_channels(self):
        display = self.xvfb("800x480")
        for channel in ("channel1", "channel2"):
            self.feed(channel)
        # The sample environment, with what the program writes pointed into the test's folder.
        script = ('. samples/morscreen/environment && '
                  'export CONFIG_PROFILE="$T/default.cf" SYSINFO_PROFILE="$T/board" '
                  'MORSCREEN_APPLY_PROFILE="$T/apply_profile" REST_API_LOG="$T/rest_api.log" '
                  'DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/no-bus" && '
                  'cd "$(dirname "$MORSCREEN")" && exec ./morscreen --vstd -v debug -ils --backlight-ctl /bin/true')
        env = {"DISPLAY": display, "T": self.tmp, "MORSCREEN": MORSCREEN}
        env.update(gui_env())
        p = self.start(["sh", "-c", script], env=env, cwd=testkit.SOURCE)
        p.wait_output("Configuration reloaded. 2 eligible channel(s)", timeout=30)
        p.wait_output("Switch to state: 'STATE_GRID'", timeout=10)
        # Channel 1's publisher, asked about through the rest_api double.
        testkit.wait_for(lambda: "GET /channels/1/publishers/status" in self.read("rest_api.log"),
                         timeout=20, what="the REST double asked")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
        # The saved state went to the user profile through the configdb double.
        self.assertIn("::morscreen/state:SAVED_SCREEN::STATE_GRID", self.read("default.cf"))

    def read(self, name):
        try:
            with open(self.path(name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""


class ReclistSamples(SampleTest):
    def test_profile_names_the_recordings_root(self):
        r = testkit.run([RECLIST], env={"FACTORY_PROFILE": sample("reclist", "factory.cf"),
                                        "CONFIG_PROFILE": self.path("default.cf"),
                                        "QUERY_STRING": "channelid=1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        body = json.loads(r.stdout.split("\n\n", 1)[1])
        self.assertEqual(body["storage_id"], "/tmp/morvane/recordings/video1")


class VersionsSample(SampleTest):
    @unittest.skipUnless(is_root_with("unshare"), "needs root for a private mount namespace")
    def test_product_id_is_accepted_by_avfeed(self):
        channel = "samples%d_versions" % os.getpid()
        self.addCleanup(testkit.remove_channel, channel)
        over_etc = 'mount -t overlay overlay -o "lowerdir=$SAMPLE_ETC:/etc" /etc && exec "$@"'
        p = self.start(["unshare", "-m", "sh", "-c", over_etc, "sh", AVFEED, "-i", "fake:checker", "-in", "cam1",
                        "-vstd", "shm://" + channel],
                       env={"SAMPLE_ETC": sample("avfeed", "etc"), "SYSINFO_PROFILE": self.board})
        p.wait_output("successfully opened", timeout=20)
        testkit.wait_for(lambda: testkit.board_key(self.board, "inputs/cam1/state") == "up", timeout=20,
                         what="the input up")
        self.assertNotIn("critical error", p.output())
        self.assertEqual(p.stop(), 0, p.output())


if __name__ == "__main__":
    testkit.main()
