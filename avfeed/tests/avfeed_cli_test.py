"""avfeed's command line as a user meets it: usage, errors, exit statuses."""

import signal
import time
import unittest

import testkit

AVFEED = testkit.binary("avfeed/avfeed")

ROWS = [
    ("h", "show help"),
    ("i input_name", "use 'net://'kestrelnet device 'id:'kestrel or '/dev/video'"),
    ("u user_name", "username for input (net://)kestrelnet device"),
    ("p password", "password for input (net://)kestrelnet device"),
    ("vr video_rotation", "rotation of video (0=r0 (default), 1=r90, 2=r180, 3=r270)"),
    ("as avfd_audio_out_size", "audio output queue size in 1/10sec intervals"),
    ("vs avfd_video_out_size", "video output queue size in frames of raw images"),
    ("in instance_name", "name of this instance"),
    ("cn avfd_consumer_count", "max number of consumers of output"),
    ("lct timeout", "last consumer timeout (reducing fps for frame grabber, decode-on-demand for rtsp) "),
    ("force-in-format <format>", "force input format usage (when using stream input like http/rtsp/file)"),
    ("deinterlace", "perform deinterlacing of input signal"),
    ("vstd", "use stdout for logging"),
    ("v verbose_level", "verbose level 0...8"),
    ("e", "start only for show parameters and exit"),
    ("ar avfd_audio_sample_rate", "audio sample rate"),
    ("vdelay <# ms>", "delay for video (ms)"),
    ("adelay <# ms>", "delay for audio (ms)"),
    ("rtsp_prefer_tcp", "set preffered transport TCP for RTSP"),
    ("clock_offset clock_offset", "Allowed RTSP source clock offset range min,max (ms)"),
    ("stimeout stimeout", "RTSP socket timeout (ms)"),
    ("realtime_offset <min,max>", "Allowed packet realtime offsets min,max  (ms)"),
    ("max_frame_size <WxH>", "Maximum allowed frame size"),
    ("camera_resolution <WxH>", "Preferred web camera resolution"),
    ("camera_fps <fps>", "Preferred web camera fps"),
    ("v4l2_ignore_device_ts", "Ignore timestamps for V4L2 device"),
    ("skip_frames <frames>", "Skip first video frames count"),
    ("handle_empty_frames", "Handle frames with size 0 as normal frames"),
    ("hw_dec hw_dec", "Use hardware accelerated decoder (on|off|auto)"),
    ("audio_threshold <threshold>", "Shared memory audio threshold"),
    ("csc", "Clock sckew compensation"),
    ("enable_pg_detection", "NDI specific. Enable NewTek pattern generator detection alghoritm"),
    ("dump_ndi_frame", "NDI specific. Dump each video, audio and metadata frames."),
]


class CommandLineTest(testkit.TempDirTest):
    def avfeed(self, *args):
        return testkit.run([AVFEED] + list(args), env={"SYSINFO_PROFILE": self.path("board")}, timeout=30)

    def test_usage_lists_every_option_and_exits_0(self):
        expected = "usage: avfeed output_name\nAudio and(or) Video source for one or several encworkers\nOptions:\n"
        expected += "".join("-%-17s  %s\n" % row for row in ROWS) + "\n"
        self.assertEqual(len(ROWS), 33)
        r = self.avfeed("-h", "-bogus")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, expected)

    def test_errors_and_statuses(self):
        no_output = "An output shared memory name must be specified (f.e. shm://name)\n"
        cases = [
            (["-i", "fake:radar"], 1, no_output, ""),
            (["-e"], 1, no_output, ""),
            (["shm://"], 1, "Wrong output_name as name of shared memory, there is no basename in 'shm://'\n", ""),
            (["-vr", "4", "shm://x"], 1, "video_rotation can have value 1...3 or", " r0,r90,r180,r270\n"),
            (["-i", "fake:a", "-i", "fake:b", "shm://x"], 1, "Only one frame source url can be specified\n", ""),
            (["-bogus"], 1, "%s: unrecognized option '-bogus'\n" % AVFEED, ""),
            (["shm://x", "-v"], 1, "%s: missing argument for option '-v'\n" % AVFEED, ""),
            (["--", "-x"], 1, "Only shared memory can be in avfeed as output, f.e. shm://output_name\n", ""),
        ]
        for args, status, stderr, stdout in cases:
            with self.subTest(args=args):
                r = self.avfeed(*args)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stderr, stderr)
                self.assertEqual(r.stdout, stdout)

    def test_extreme_offsets_are_refused(self):
        for args in (["-vdelay", "9223372036854775807"], ["-adelay", "-86400001"],
                     ["-realtime_offset", "0,9223372036854775807"], ["-clock_offset", "-99999999999999,0"]):
            with self.subTest(args=args):
                r = self.avfeed(*(args + ["-i", "fake:radar", "shm://x"]))
                self.assertEqual(r.returncode, 1)
                self.assertIn("must be from -86400000 to 86400000 (ms)", r.stderr)

    def test_unsafe_names_are_refused(self):
        for args in (["-in", "../x", "shm://x"], ["-in", "..", "shm://x"], ["shm://a/b"], ["shm://.."]):
            with self.subTest(args=args):
                r = self.avfeed(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn("must not", r.stderr)

    def test_parameter_list_hides_secrets(self):
        r = self.avfeed("-e", "-i", "rtsp://admin:hunter2@127.0.0.1/live", "-u", "admin", "-p", "hunter2",
                        "-vr", "r270", "-realtime_offset", "-2,3", "-in", "cam1", "shm://x")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("hunter2", r.stdout)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "Parameters:")
        self.assertEqual(lines[1], "Capture video from: rtsp://***@127.0.0.1/live")
        self.assertIn("user_name: admin", lines)
        self.assertIn("password: ********", lines)
        self.assertIn("video_rotation: 3=r270", lines)
        self.assertIn("avfd_video_out_size: 60 frames", lines)
        self.assertIn("verbose_level: 5=notice", lines)
        self.assertEqual(lines[-1], "realtime offset: -2000 .. 3000")
        r = self.avfeed("-e", "shm://x")
        self.assertIn("password: not specified", r.stdout.splitlines())

    def test_unknown_input_retries_silently_until_stopped(self):
        p = self.start([AVFEED, "-i", "/dev/video0", "-vstd", "-p", "hunter2", "shm://avfcli%d" % id(self)],
                       env={"SYSINFO_PROFILE": self.path("board")})
        p.wait_output("Cannot open capture device, will keep trying silently", timeout=20)
        time.sleep(2.5)  # two more attempts, logged at the quiet level
        self.assertEqual(p.stop(signal.SIGTERM), 0)
        out = p.output()
        self.assertEqual(out.count("Unknown video device type for '/dev/video0'"), 1)
        self.assertEqual(out.count("Cannot open capture device, will keep trying silently"), 1)
        self.assertNotIn("stop trying", out)
        self.assertNotIn("hunter2", out)
        self.assertTrue(out.rstrip().endswith("<notice> Stopped (SIGTERM)"), out)

    def test_logged_urls_are_masked(self):
        p = self.start([AVFEED, "-i", "foo://admin:hunter2@10.0.0.5/x", "-vstd", "shm://avfmask%d" % id(self)],
                       env={"SYSINFO_PROFILE": self.path("board")})
        p.wait_output("Unknown video device type", timeout=20)
        self.assertEqual(p.stop(signal.SIGINT), 0)
        self.assertIn("Unknown video device type for 'foo://***@10.0.0.5/x'", p.output())
        self.assertNotIn("hunter2", p.output())


if __name__ == "__main__":
    testkit.main()
