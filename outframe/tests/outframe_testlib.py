"""What outframe's program tests share: a private X server (the test script
runs itself again under xvfb-run), a board outputs file and a stand-in DRM
device, an ALSA file device in HOME, the feeder, screen grabs and the
pictures they are compared with."""

import json
import math
import os
import struct
import subprocess
import sys
import time

import testkit

SCREEN = (1920, 1080)
OUTFRAME = testkit.binary("outframe/outframe")
SHM_FEED = testkit.binary("platform/libshm/shm_feed")
DRM_STANDIN = testkit.binary("platform/drm/libdrm_standin.so")
NOSIGNAL = testkit.binary("outframe/nosignal.png")
LSAN_SUPPRESSIONS = os.path.join(testkit.SOURCE, "morqt", "tests", "lsan.supp")
# Mesa's GL driver under the sanitizers, preloaded beside the DRM stand-in.
GL_DRIVERS = testkit.gl_preload()
# The no-signal picture's ground and letters.
NOSIGNAL_GROUND = (20, 36, 92)
NOSIGNAL_INK = (235, 235, 235)


def run_under_xvfb():
    """Runs the calling script again under xvfb-run with a screen of SCREEN,
    unless it already runs there."""
    if os.environ.get("OUTFRAME_TEST_XVFB") == "1":
        return
    env = dict(os.environ, OUTFRAME_TEST_XVFB="1")
    argv = ["xvfb-run", "-a", "-s", "-screen 0 %dx%dx24 -nolisten tcp" % SCREEN,
            sys.executable, "-u", os.path.abspath(sys.argv[0])] + sys.argv[1:]
    os.execvpe("xvfb-run", argv, env)


class Screen:
    """One grab of the whole screen as RGB bytes."""

    def __init__(self, data, size=SCREEN):
        self.data = data
        self.width, self.height = size

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def row(self, y):
        return self.data[y * self.width * 3:(y + 1) * self.width * 3]

    def colours_in_row(self, y):
        row = self.row(y)
        return len({row[i:i + 3] for i in range(0, len(row), 3)})

    def bounding_box(self, differs, area):
        """The smallest (x, y, w, h) inside area holding every pixel for which
        differs(rgb) is true, or None."""
        ax, ay, aw, ah = area
        left, top, right, bottom = None, None, None, None
        for y in range(ay, ay + ah):
            row = self.row(y)
            for x in range(ax, ax + aw):
                if differs(tuple(row[x * 3:x * 3 + 3])):
                    left = x if left is None else min(left, x)
                    right = x if right is None else max(right, x)
                    top = y if top is None else top
                    bottom = y
        if left is None:
            return None
        return (left, top, right - left + 1, bottom - top + 1)

    def count(self, wanted, area):
        ax, ay, aw, ah = area
        n = 0
        for y in range(ay, ay + ah):
            row = self.row(y)
            for x in range(ax, ax + aw):
                if wanted(tuple(row[x * 3:x * 3 + 3])):
                    n += 1
        return n

    def is_nosignal(self):
        """The no-signal picture: its ground at the edges, its letters in the middle."""
        corners = [self.pixel(x, y) for x in (40, self.width - 40) for y in (40, self.height - 40)]
        ink = sum(1 for x in range(0, self.width, 4) if near(self.pixel(x, self.height // 2), NOSIGNAL_INK))
        return all(near(c, NOSIGNAL_GROUND) for c in corners) and ink > 20

    def is_feeder(self):
        """The feeder's moving ramps: hundreds of colours along a row."""
        return all(self.colours_in_row(y) > 200 for y in (self.height // 4, self.height // 2))


def near(a, b, tolerance=12):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def grab():
    display = os.environ["DISPLAY"]
    out = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                          "-video_size", "%dx%d" % SCREEN, "-i", display + "+0,0", "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=30)
    if out.returncode != 0 or len(out.stdout) != SCREEN[0] * SCREEN[1] * 3:
        raise AssertionError("screen grab failed: %s" % out.stderr.decode(errors="replace"))
    return Screen(out.stdout)


def wait_for_screen(test, what, timeout=20.0):
    """Grabs until what(screen) holds; returns that screen and the time it was seen."""
    deadline = time.monotonic() + timeout
    while True:
        screen = grab()
        if what(screen):
            return screen, time.monotonic()
        if time.monotonic() > deadline:
            test.fail("the screen did not show %s within %.0f s" % (what.__name__, timeout))
        time.sleep(0.1)


def tone(path, block=480):
    """Of a raw S16 stereo 48 kHz file's left channel, the 10 ms blocks
    without silence (the file device takes audio faster than real time, so
    the player pads with silence what the channel does not hold yet): their
    length in seconds, peak level in dBFS and frequency in Hz."""
    with open(path, "rb") as f:
        data = f.read()
    frames = len(data) // 4
    left = struct.unpack_from("<%dh" % (frames * 2), data)[0::2]
    seconds, peak, counts = 0.0, 0, []
    for start in range(0, frames - block + 1, block):
        # Three silent frames in a row are padding, never the tone.
        if b"\0" * 12 in data[start * 4:(start + block) * 4]:
            continue
        part = left[max(start - 1, 0):start + block]  # with the pair across the block's start
        seconds += block / 48000
        peak = max(peak, max(abs(v) for v in part))
        counts.append(sum(1 for a, b in zip(part, part[1:]) if (a < 0) != (b < 0)))
    if not counts:
        return (0.0, -120.0, 0.0)
    # The median block: a block where the tone resumes at another phase is off by a crossing.
    crossings = sorted(counts)[len(counts) // 2]
    return (seconds, 20 * math.log10(peak / 32768), crossings * 48000 / block / 2)


class OutframeTest(testkit.TempDirTest):
    """A board with the outputs HDMI1 (audio device "oftest", connected) and
    HDMI2 (no audio device), the DRM stand-in with those connectors and the
    Xvfb screen mapped to HDMI1, an ALSA file device "oftest" in HOME, and a
    status board."""

    serial = 0

    def setUp(self):
        super().setUp()
        OutframeTest.serial += 1
        self.channel = "outframe%d_%d" % (os.getpid(), OutframeTest.serial)
        self.addCleanup(testkit.remove_channel, self.channel)
        self.board = self.path("board")
        self.home = self.path("home")
        os.makedirs(self.home)
        os.makedirs(self.path("run"), mode=0o700)
        self.played = self.path("home", "oftest.raw")
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write('pcm.oftest {\n type file\n slave.pcm "null"\n file "%s"\n format "raw"\n'
                    ' hint { show on description "outframe test output" }\n}\n' % self.played)
        with open(self.path("outputs.json"), "w") as f:
            json.dump({"outputs": {
                "HDMI1": {"name": "HDMI", "qtconnectors": ["HDMI1"], "crtcmask": 1, "audio": "oftest"},
                "HDMI2": {"name": "HDMI 2", "qtconnectors": ["HDMI2"], "crtcmask": 2}}}, f)
        self.set_connection("connected")

    def set_connection(self, connection):
        state = {"connectors": [
            {"id": 40, "type": 11, "type_id": 1, "connection": connection, "modes": ["1920x1080@60"]},
            {"id": 41, "type": 11, "type_id": 2, "connection": "connected", "modes": ["1280x720@60"]}],
            "screens": {"screen": "HDMI1"}}
        tmp = self.path("drm.json.new")
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, self.path("drm.json"))

    def env(self, **extra):
        """outframe's environment over the test's; a None value leaves a variable out."""
        asan = "detect_leaks=1:abort_on_error=0:strict_string_checks=0:verify_asan_link_order=0"
        env = {"DRM_STANDIN_STATE": self.path("drm.json"),
               "EXTDISPLAY_OUTPUTS_CONFIG": self.path("outputs.json"),
               "OUTFRAME_QPA_PLATFORM": "xcb",
               "SYSINFO_PROFILE": self.board,
               "LD_PRELOAD": " ".join([DRM_STANDIN] + GL_DRIVERS),
               "HOME": self.home,
               "XDG_RUNTIME_DIR": self.path("run"),
               "PULSE_SERVER": "unix:" + self.path("no-pulse"),
               "ASAN_OPTIONS": asan,
               "LSAN_OPTIONS": "suppressions=" + LSAN_SUPPRESSIONS}
        env.update(extra)
        return env

    def full_env(self, extra):
        env = dict(os.environ)
        env.update(self.env(**(extra or {})))
        return {k: v for k, v in env.items() if v is not None}

    def outframe(self, *args, env=None):
        """Starts outframe on HDMI1 showing the test's channel, logging to standard output."""
        argv = [OUTFRAME, "-o", "HDMI1", "-v", self.channel, "--vstd"] + list(args)
        return self.start(argv, env=self.full_env(env))

    def run_outframe(self, args, env=None, timeout=60):
        return subprocess.run([OUTFRAME] + list(args), env=self.full_env(env), timeout=timeout,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def feeder(self, *args):
        p = self.start([SHM_FEED] + list(args) + [self.channel])
        p.wait_output("open ", timeout=10)
        return p

    def key(self, name):
        return testkit.board_key(self.board, name)
