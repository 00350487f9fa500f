"""outframe's start-up: every refused command line and set-up with its message
and exit status, a platform without its display, the help, the second pass
of the parser, and the platform the program forces when no test overrides it."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outframe_testlib as lib  # noqa: E402

lib.run_under_xvfb()

import testkit  # noqa: E402


def error_lines(out):
    return [line for line in out.splitlines() if "<error>" in line]


class StartupFailures(lib.OutframeTest):

    def assert_fails(self, args, message, status=255, env=None, only=True):
        """The run ends with status and its last error line is message (its
        only one, unless the platform plugin reports errors of its own)."""
        r = self.run_outframe(args, env=env)
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, status, out)
        errors = error_lines(out)
        if only:
            self.assertEqual(len(errors), 1, out)
        self.assertTrue(errors and errors[-1].endswith("<error> " + message), "%r: no %r" % (errors, message))

    def test_refused_command_lines_and_set_ups(self):
        ch = self.channel
        video = ["-o", "HDMI1", "-v", ch]
        cases = [
            ([], "Missing video output id (-o)"),
            (["-o", "HDMI1"], "Missing video shared memory name (-v)"),
            (["-v", ch, "--vstd"], "Missing video output id (-o)"),
            (video + ["-m", "1920x1080x"], 'Invalid display mode: "1920x1080x"'),
            (video + ["-m", "1920X1080"], 'Invalid display mode: "1920X1080"'),
            (video + ["-m", "1920x1080@"], 'Invalid display mode: "1920x1080@"'),
            (video + ["--mode=best"], 'Invalid display mode: "best"'),
            (["-o", "HDMI9", "-v", ch], 'Failed to configure display "HDMI9" with output mode "preferred"'),
            # The channel is not there: "auto" falls back to the preferred mode.
            (["-o", "HDMI9", "-v", ch, "-m", "auto"], 'Failed to configure display "HDMI9" with output mode "preferred"'),
            (["-o", "HDMI9", "-v", ch, "-m", "1280x720@50"],
             'Failed to configure display "HDMI9" with output mode "1280x720@50"'),
            (video + ["--ns-delay", "2.5"], "No signal delay is not a number"),
            (video + ["--ns-delay", ""], "No signal delay is not a number"),
            (video + ["-f", "0.05"], 'Frame rate is not a number or has invalid value: "0.05"'),
            (video + ["--framerate", "250"], 'Frame rate is not a number or has invalid value: "250"'),
            (video + ["-f", "fast"], 'Frame rate is not a number or has invalid value: "fast"'),
            (["-o", "HDMI2", "-v", ch, "-s", "auto", "-a", ch],
             "Display does not have an associated audio playback device"),
            (video + ["-s", "nosuchdevice", "-a", ch], 'Audio playback device with name "nosuchdevice" is not found'),
            (video + ["-s", "oftest"], "Audio shared memory name is required (-a)"),
            (video + ["-s", "auto"], "Audio shared memory name is required (-a)"),
            (video + ["--am-pos", "left-top"], "Audio shared memory name is required (-a)"),
            (video + ["-s", "oftest", "-a", ch, "--delay", "1s"], 'Incorrect delay value ( "1s" )'),
            (video + ["-s", "oftest", "-a", ch, "--delay="], 'Incorrect delay value ( "" )'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_fails(args, message)

    def test_the_output_must_be_configurable_and_have_a_screen(self):
        args = ["-o", "HDMI1", "-v", self.channel]
        configure = 'Failed to configure display "HDMI1" with output mode "preferred"'
        # No DRM device, and resources that cannot be read.
        self.assert_fails(args, configure, env={"DRM_STANDIN_STATE": self.path("missing.json")})
        with open(self.path("broken.json"), "w") as f:
            f.write('{"resources": false}')
        self.assert_fails(args, configure, env={"DRM_STANDIN_STATE": self.path("broken.json")})
        # A platform without a screen: linuxfb on a framebuffer device that is not there
        # (its input handlers leave their memory behind then, which is Qt's).
        self.assert_fails(args, configure + " . Primary screen is not present",
                          env={"OUTFRAME_QPA_PLATFORM": "linuxfb:fb=" + self.path("no-fb"),
                               "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}, only=False)

    def test_the_second_pass_reports_command_line_errors_after_the_display_is_configured(self):
        args = ["-v", self.channel, "--no-such-option"]
        r = self.run_outframe(["-o", "HDMI1"] + args)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Unknown option 'no-such-option'", r.stderr)
        self.assertEqual(error_lines(r.stdout + r.stderr), [])
        # With an output that cannot be configured, that failure comes first.
        self.assert_fails(["-o", "HDMI9"] + args, 'Failed to configure display "HDMI9" with output mode "preferred"')
        # A value missing at the end of the line.
        r = self.run_outframe(["-o", "HDMI1", "-v", self.channel, "--framerate", "25", "--volume"])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Missing value after '--volume'", r.stderr)

    def test_a_platform_without_its_display_is_a_failed_start(self):
        # The X platform with no X server to connect to: Qt's reason as a
        # warning, then the start-up failure line.
        self.assert_fails(["-o", "HDMI1", "-v", self.channel, "--vstd"],
                          'Failed to open display platform "xcb" ""',
                          env={"DISPLAY": None, "WAYLAND_DISPLAY": None})

    def test_help(self):
        r = self.run_outframe(["--help"], env={"OUTFRAME_QPA_PLATFORM": None, "DRM_STANDIN_STATE": None})
        self.assertEqual(r.returncode, 0, r.stderr)
        options = ["video-output", "mode", "max-resolution", "viewport", "mirrored", "video-input", "audio-input",
                   "audio-output", "framerate", "force-framerate", "bgcolor", "no-signal", "ns-delay", "keep-ar",
                   "delay", "volume", "am-pos", "am-size", "am-orient", "am-chan-num", "rt-desync", "sysinfo",
                   "timeout", "no-sync", "max-sync-delay", "loglevel", "vstd", "logname", "waveform"]
        listed = re.findall(r"--([a-z-]+)", r.stdout)
        self.assertEqual([o for o in listed if o not in ("help", "help-all")], options)
        for text in ("-o, --video-output <videooutput>", "Video output id", "-s, --audio-output <audiooutput>",
                     "--am-chan-num <amchannum>", "Realtime desynchronization threshold"):
            self.assertIn(text, r.stdout)

    def test_without_the_override_the_run_is_forced_onto_eglfs_with_the_kms_configuration(self):
        # Debian's eglfs on KMS reads the configuration as a file name (the
        # appliance's takes the text) and finds no DRM device here: it gives up
        # at once. (With a display it would pick its X11 integration instead.)
        r = self.run_outframe(["-o", "HDMI1", "-v", self.channel, "--vstd"],
                              env={"OUTFRAME_QPA_PLATFORM": None, "QT_QPA_EGLFS_INTEGRATION": "eglfs_kms",
                                   "DISPLAY": None})
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 255, out)
        self.assertIn('Could not open config file "{', out)
        self.assertIn('\\"name\\":\\"HDMI1\\"', out)
        self.assertIn("Could not find DRM device", out)
        # A platform that gives up, or one that starts without a screen.
        errors = error_lines(out)
        self.assertEqual(len(errors), 1, out)
        self.assertTrue(errors[0].endswith('<error> Failed to open display platform "eglfs" ""') or
                        errors[0].endswith('<error> Failed to configure display "HDMI1" with output mode'
                                           ' "preferred" . Primary screen is not present'), errors)


if __name__ == "__main__":
    testkit.main()
