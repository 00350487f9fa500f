"""outframe running under Xvfb on the feeder's channel: the status keys, the
feeder's picture on the screen, the no-signal picture after the frames stop
and the picture's return, audio on an ALSA file device at the set volume,
the audio meter where its options put it, the output's disconnection, the
size check of "auto" mode, the end of a run by timeout and by SIGTERM, and
the values that only warn."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outframe_testlib as lib  # noqa: E402

lib.run_under_xvfb()

import testkit  # noqa: E402

KEY = "outputs/hdmi"


def error_lines(out):
    return [line for line in out.splitlines() if "<error>" in line]


class Showing(lib.OutframeTest):

    def test_picture_status_no_signal_and_return(self):
        feed = self.feeder("-s", "1280x720", "-r", "25", "-a", "0")
        before = int(time.time() * 1000)
        p = self.outframe("--sysinfo", KEY, "--no-signal", lib.NOSIGNAL)
        # The time of the state is written last, after the state.
        testkit.wait_for(lambda: (self.key(KEY + "/statetime") or "").isdigit(), 20, what="the state's time")
        self.assertEqual(self.key(KEY + "/state"), "up")
        self.assertEqual(self.key(KEY + "/resolution"), "1920x1080")
        self.assertEqual(self.key(KEY + "/mode"), "1920x1080@60")
        self.assertTrue(before <= int(self.key(KEY + "/statetime")) <= int(time.time() * 1000))

        first, _ = lib.wait_for_screen(self, lib.Screen.is_feeder)
        lib.wait_for_screen(self, lambda s: s.is_feeder() and s.data != first.data)  # it moves

        # The last picture stays for the no-signal delay (2.5 s), then the no-signal picture comes.
        # Timed from before the signal: the feeder's exit may take a while after its last frame.
        stopped = time.monotonic()
        feed.stop()
        kept = 0.0  # the latest grab that still showed the feeder's picture, from its start
        while True:
            grabbed = time.monotonic() - stopped
            screen = lib.grab()
            elapsed = time.monotonic() - stopped
            if screen.is_nosignal():
                break
            self.assertTrue(screen.is_feeder(), "neither picture after %.1f s" % elapsed)
            kept = grabbed
            self.assertLess(elapsed, 10, "no no-signal picture")
            time.sleep(0.1)
        self.assertGreater(elapsed, 2.3)
        self.assertGreater(kept, 1.0, "the last picture was not kept")

        self.feeder("-s", "1280x720", "-r", "25", "-a", "0")
        lib.wait_for_screen(self, lib.Screen.is_feeder)
        self.assertEqual(self.key(KEY + "/state"), "up")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
        self.assertIn("<info> Stopped with code 0", p.output())
        self.assertEqual(error_lines(p.output()), [])

    def test_a_timeout_ends_the_run(self):
        self.feeder("-s", "640x360", "-r", "25", "-a", "0")
        started = time.monotonic()
        p = self.start([lib.OUTFRAME, "-o", "HDMI1", "-v", self.channel, "--sysinfo", KEY, "--timeout", "3",
                        "--vstd"], env=self.full_env(None))
        self.assertEqual(p.wait(20), 0, p.output())
        self.assertGreater(time.monotonic() - started, 2.8)
        self.assertIn("<info> Stopped with code 0", p.output())
        self.assertEqual(self.key(KEY + "/state"), "up")

    def test_the_output_going_away_ends_the_run(self):
        p = self.outframe("--sysinfo", KEY)
        testkit.wait_for(lambda: self.key(KEY + "/state") == "up", 20, what="state up")
        self.set_connection("disconnected")
        gone = time.monotonic()
        self.assertEqual(p.wait(15), 0, p.output())
        self.assertLess(time.monotonic() - gone, 6)  # a check a second, then the teardown
        self.assertIn("<info> Output display has been disconnected", p.output())
        self.assertIn("<info> Stopped with code 0", p.output())

    def test_auto_mode_quits_when_frames_stop_matching_the_screen(self):
        feed = self.feeder("-s", "1280x720,1920x1080", "-r", "25", "-a", "0")
        p = self.outframe("-m", "auto", "--loglevel", "debug")
        p.wait_output('<warning> Mismatch actual display resolution "1920x1080" and initial video mode "1280x720"')
        lib.wait_for_screen(self, lib.Screen.is_feeder)
        feed.signal(signal.SIGUSR1)  # to the screen's size: shown
        p.wait_output("<debug> Shm frame size has been changed from QSize(1280, 720) to QSize(1920, 1080)")
        time.sleep(1)
        self.assertTrue(p.running(), p.output())
        feed.signal(signal.SIGUSR1)  # away from it: the run ends
        self.assertEqual(p.wait(15), 0, p.output())
        self.assertIn("<info> Shm frame size has been changed from QSize(1920, 1080) to QSize(1280, 720) and does "
                      "not match output resolution QSize(1920, 1080)", p.output())
        self.assertIn("<info> Stopped with code 0", p.output())


class SoundAndMeter(lib.OutframeTest):

    def test_audio_plays_at_the_set_volume_and_lights_the_meter(self):
        self.feeder("-s", "1280x720", "-r", "25")
        waveform = self.path("waveform.raw")
        p = self.outframe("-s", "auto", "-a", self.channel, "--volume", "50", "--waveform", waveform,
                          "--am-pos", "right-bottom", "--loglevel", "debug")
        p.wait_output("Audio playback started", timeout=20)

        # Bar 0 of the meter at 1613,1004 (288 x 57): lit green strokes every
        # 4 pixels, each with its black shadow beside it, up to the -18 dB band.
        def meter_lit(screen, x0=1613, y=1004 + 10):
            strokes = sum(1 for k in range(40) if lib.near(screen.pixel(x0 + 4 * k, y), (0, 255, 0), 40) and
                          lib.near(screen.pixel(x0 + 4 * k + 1, y), (0, 0, 0), 40))
            return strokes >= 36

        screen, _ = lib.wait_for_screen(self, meter_lit)
        self.assertTrue(screen.is_feeder())
        self.assertFalse(meter_lit(screen, x0=19), "the same strokes elsewhere")

        testkit.wait_for(lambda: lib.tone(self.played)[0] > 1.0, 20, what="a second of played tone")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
        _, level, frequency = lib.tone(self.played)
        self.assertAlmostEqual(level, -12.04 - 6.02, delta=0.6)  # the feeder's -12 dBFS at half volume
        self.assertAlmostEqual(frequency, 1000, delta=20)
        # The waveform dump holds what was played before the volume.
        seconds, level, frequency = lib.tone(waveform)
        self.assertGreater(seconds, 1.0)
        self.assertAlmostEqual(level, -12.04, delta=0.6)
        self.assertAlmostEqual(frequency, 1000, delta=20)
        self.assertIn("<info> Stopped with code 0", p.output())
        self.assertEqual(error_lines(p.output()), [])

    def test_the_meter_falls_to_silence_when_the_source_is_lost(self):
        # Bar 0 at 1613,1004: every stroke in its unlit colour, none lit.
        def meter_silent(screen, x0=1613, y=1004 + 10):
            strokes = [screen.pixel(x0 + 4 * k, y) for k in range(40)]
            return all(lib.near(rgb, (96, 96, 96), 40) for rgb in strokes)

        for player in ([], ["-s", "oftest"]):
            with self.subTest(player=player):
                feed = self.feeder("-s", "1280x720", "-r", "25")
                p = self.outframe("-a", self.channel, "--no-signal", lib.NOSIGNAL, "--am-pos", "right-bottom",
                                  *player)
                lib.wait_for_screen(self, lambda s: s.is_feeder() and not meter_silent(s))
                feed.stop()
                lib.wait_for_screen(self, lambda s: s.is_nosignal() and meter_silent(s))
                self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())

    def test_meter_placement_over_the_no_signal_picture(self):
        ground = lib.NOSIGNAL_GROUND
        cases = [(["--am-pos", "right-bottom"], (1200, 700, 720, 380), (1613, 1004, 288, 57)),
                 (["--am-pos", "left-top", "--am-orient", "vertical"], (0, 0, 400, 400), (19, 19, 57, 288))]
        for args, area, rect in cases:
            with self.subTest(args=args):
                p = self.outframe("-a", self.channel, "--no-signal", lib.NOSIGNAL, *args)
                screen, _ = lib.wait_for_screen(self, lib.Screen.is_nosignal)
                box = screen.bounding_box(lambda rgb: not lib.near(rgb, ground, 30), area)
                self.assertIsNotNone(box)
                # The last stroke and the shadows may reach a pixel or two past the rectangle.
                x, y, w, h = box
                rx, ry, rw, rh = rect
                self.assertTrue(rx - 2 <= x <= rx and ry - 2 <= y <= ry, (box, rect))
                self.assertTrue(rx + rw <= x + w <= rx + rw + 2 and ry + rh <= y + h <= ry + rh + 2, (box, rect))
                self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())


class ValuesThatOnlyWarn(lib.OutframeTest):

    def run_briefly(self, *args):
        r = self.run_outframe(["-o", "HDMI1", "-v", self.channel, "--vstd", "--timeout", "1"] + list(args))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("<info> Stopped with code 0", r.stdout)
        self.assertEqual(error_lines(r.stdout + r.stderr), [])
        return r.stdout

    def test_edge_values_are_accepted(self):
        out = self.run_briefly("-f", "200", "--rt-desync", "1,2,3", "-s", "oftest", "-a", self.channel,
                               "--volume", "101", "--am-size", "101", "--am-pos", "left-top")
        self.assertIn('<warning> Incorrect audio volume (will be set to 100) ( "101" )', out)
        self.assertIn('<warning> Percent value is not a number or has an invalid range "101"', out)
        out = self.run_briefly("-f", "0.1", "--rt-desync", "500", "-s", "oftest", "-a", self.channel,
                               "--volume", "0", "--max-sync-delay", "20", "--delay", "100", "--loglevel", "debug")
        self.assertNotIn("Incorrect audio volume", out)
        self.assertIn("<debug> Set max sync delay in 20 ms", out)
        self.assertIn("<debug> Audio is enabled. Using audio output: \"oftest\"", out)
        for volume in ("-1", "loud"):
            out = self.run_briefly("-s", "oftest", "-a", self.channel, "--volume", volume, "--rt-desync", ",100")
            self.assertIn('<warning> Incorrect audio volume (will be set to 100) ( "%s" )' % volume, out)

    def test_a_mode_with_a_rate_never_equals_the_screen_and_only_warns(self):
        out = self.run_briefly("-m", "1920x1080@60")
        self.assertIn('<warning> Mismatch actual display resolution "1920x1080" and initial video mode '
                      '"1920x1080@60"', out)
        out = self.run_briefly("-m", "1920x1080")
        self.assertNotIn("Mismatch", out)

    def test_video_only_without_a_meter_needs_no_audio_channel(self):
        out = self.run_briefly("--loglevel", "debug", "--volume", "loud", "--am-size", "big")
        self.assertIn("<debug> Audio playback is disabled", out)
        # Audio and meter options are not looked at when neither is on.
        self.assertNotIn("<warning>", out.replace("XDG_RUNTIME_DIR", ""))


if __name__ == "__main__":
    testkit.main()
