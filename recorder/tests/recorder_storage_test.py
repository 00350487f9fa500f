"""The recorder program on unlucky storage: outputs that cannot be written, a
full disk, markers left by a killed recorder, a removed recordings folder."""

import os
import pwd
import re
import shutil
import signal
import subprocess

import testkit
from recorder_fixtures import (EXIT_RECORDING_ERROR, RECORDER, FifoFeed, RecorderTest, Sources, first_video_key,
                               markers, packet_counts, recordings)

def setUpModule():
    Sources.make("ts")


def tearDownModule():
    Sources.remove()


class Storage(RecorderTest):

    def test_outputs_that_cannot_be_created_end_with_an_error_status(self):
        not_a_folder = self.path("file")
        with open(not_a_folder, "w") as f:
            f.write("x")
        cases = [("a regular file", not_a_folder), ("a folder that never existed", self.path("none"))]
        for name, out in cases:
            with self.subTest(name):
                status, log = self.record_file(Sources.mp4, out)
                self.assertEqual(status, EXIT_RECORDING_ERROR, log[-3000:])
                self.assertIn("recording stopped due to error 'couldn't create output dir'", log)
        self.assertFalse(os.path.exists(self.path("none")))

    def test_full_disk_closes_the_file_and_ends_with_an_error_status(self):
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("no private mount namespace here")
        cases = [
            # format, extension, readable without its index
            ("matroska", "mkv", True),
            ("avi", "avi", True),
            ("mpegts", "ts", True),
            ("mp4", "mp4", False),    # the moov box comes at the end: nothing to read
            ("mp4.f", "mp4", True),   # fragments; the disk fills while they are flushed at close
        ]
        # A 96 KiB tmpfs of its own for each recorder, seen only by it; what
        # it held is copied out before the namespace goes.
        script = ('mount -t tmpfs -o size=96k tmpfs "$1" || exit 99; '
                  'mnt=$1; copy=$2; log=$3; shift 3; '
                  '"$@" > "$log" 2>&1; status=$?; cp -a "$mnt/." "$copy/"; exit $status')
        runs = []
        board = self.path("board")
        for fmt, ext, readable in cases:
            mnt, copy = self.folder("mnt-" + fmt), self.folder("copy-" + fmt)
            log_path = self.path("log-" + fmt)
            runs.append((fmt, readable, copy, log_path, subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", mnt, copy, log_path,
                 RECORDER, "--loglevel", "debug", "--output_dir", mnt, "--output_format", fmt,
                 "--output_extension", ext, "--id", fmt, Sources.mp4], env=dict(os.environ, SYSINFO_PROFILE=board))))
        for fmt, readable, copy, log_path, run in runs:
            with self.subTest(fmt):
                status = run.wait(60)
                with open(log_path) as f:
                    log = f.read()
                if status == 99:
                    self.skipTest("cannot mount a tmpfs here")
                self.assertEqual(status, EXIT_RECORDING_ERROR, log[-3000:])
                self.assertIn("No space left on device", log)
                self.assertEqual(markers(copy), [])
                # The recorder is gone: no input of it is live.
                self.assertIsNone(testkit.board_key(board, "channels/%s/recorder/streams" % fmt))
                names = recordings(copy)
                self.assertEqual(len(names), 1, log[-3000:])
                counts = packet_counts(os.path.join(copy, names[0]))
                if readable:
                    self.assertGreater((counts or {}).get("video", 0), 10, (fmt, counts))

    def test_an_output_folder_the_recorder_may_not_write(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run the recorder as nobody")
        nobody = pwd.getpwnam("nobody")
        os.chmod(self.tmp, 0o755)

        def recorder(out, feed_name):
            fifo = self.fifo(feed_name)
            os.chmod(fifo, 0o666)
            feed = FifoFeed(fifo, Sources.ts, 0.4)
            rec = self.start(["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                              "--clear-groups", RECORDER, "--loglevel", "debug", "--output_dir", out,
                              "--output_format", "mpegts", "--output_extension", "ts", fifo], cwd=self.tmp)
            return rec, feed

        # Its own folder made unreadable (chmod 000) while a file is written:
        # the next file cannot be created, and the closed one keeps no marker.
        out = self.folder("out")
        os.chown(out, nobody.pw_uid, nobody.pw_gid)
        rec, feed = recorder(out, "in.fifo")
        testkit.wait_for(lambda: markers(out), timeout=20, what="a file being recorded")
        first = recordings(out)
        os.chmod(out, 0)
        rec.signal(signal.SIGUSR1)
        rec.wait_output("recorder reset")
        feed.release()
        self.assertEqual(rec.wait(30), EXIT_RECORDING_ERROR, rec.output()[-3000:])
        errors = [line.partition("<error> ")[2] for line in rec.output().splitlines() if "<error> " in line]
        self.assertEqual(len(errors), 2, errors)
        self.assertRegex(errors[0], r"^couldn't create %s/VGA\.\d+\.VGA\.ts: Permission denied$" % re.escape(out))
        self.assertEqual(errors[1], "recording stopped due to error 'couldn't create output file - permission denied'")
        self.assertEqual(recordings(out), first)
        self.assertEqual(markers(out), [])
        # Files change at key frames, one a second: the first ends before one.
        video = packet_counts(os.path.join(out, first[0]))["video"]
        self.assertTrue(video > 0 and video % 25 == 0, video)

        # A folder it may enter but not write, from the start: no marker folder.
        out = self.folder("read-only")
        os.chown(out, nobody.pw_uid, nobody.pw_gid)
        os.chmod(out, 0o555)
        rec, feed = recorder(out, "read-only.fifo")
        self.assertEqual(rec.wait(30), EXIT_RECORDING_ERROR, rec.output()[-3000:])
        feed.release()
        self.assertIn("recording stopped due to error 'couldn't create output dir - permission denied'", rec.output())
        self.assertEqual(os.listdir(out), [])

    def test_a_killed_recorders_marker_is_removed_by_the_next_start(self):
        out = self.folder("out")
        args = ("--output_dir", out, "--output_format", "mpegts", "--output_extension", "ts")
        # One recorder still recording, one killed while it records.
        live_feed = FifoFeed(self.fifo("live.fifo"), Sources.ts, 0.4)
        live = self.recorder(*args, self.path("live.fifo"))
        testkit.wait_for(lambda: markers(out), timeout=20, what="the live marker")
        live_marker = markers(out)[0]
        killed_feed = FifoFeed(self.fifo("killed.fifo"), Sources.ts, 0.4)
        killed = self.recorder(*args, self.path("killed.fifo"))
        testkit.wait_for(lambda: len(markers(out)) == 2, timeout=20, what="the second marker")
        stale = [m for m in markers(out) if m != live_marker][0]
        os.killpg(killed.pid, signal.SIGKILL)
        killed.wait(10)
        killed_feed.release()
        self.assertIn(stale, markers(out))
        # Not a marker of ours: another prefix, another program's file, a link.
        foreign = ["VGA.5.OTHER.ts.tmp", "notes.txt", "VGA.6.VGA.ts.tmp"]
        for name in foreign[:2]:
            with open(os.path.join(out, ".rec", name), "w") as f:
                f.write("\n")
        os.symlink(self.path("nowhere"), os.path.join(out, ".rec", foreign[2]))

        starting = self.recorder(*args)
        starting.wait_output("recorder thread started")
        self.assertEqual(markers(out), sorted([live_marker] + foreign))
        self.assertEqual(starting.output().count("removed stale recording marker"), 1)
        self.assertIn(stale, starting.output())
        self.assertEqual(starting.stop(), 0)
        live_feed.release()
        self.assertEqual(live.stop(timeout=15), 0)
        self.assertEqual(markers(out), sorted(foreign))

    def test_a_removed_recordings_folder_is_created_again(self):
        out = self.folder("out")
        feed = FifoFeed(self.fifo("in.fifo"), Sources.ts, 0.4)
        rec = self.recorder("--output_dir", out, "--output_format", "mpegts", "--output_extension", "ts",
                            self.path("in.fifo"))
        testkit.wait_for(lambda: os.path.isdir(out) and markers(out), timeout=20, what="a file being recorded")
        first = recordings(out)
        shutil.rmtree(out)
        rec.wait_output("was removed while being recorded", timeout=10)
        feed.release()
        testkit.wait_for(lambda: os.path.isdir(out) and recordings(out), timeout=20,
                         what="a file in the folder made again")
        self.assertIn("output folder %s was removed, created it again" % out, rec.output())
        self.assertNotIn(first[0], recordings(out))
        self.assertEqual(rec.stop(timeout=15), 0)
        names = recordings(out)
        self.assertEqual(len(names), 1)
        self.assertTrue(first_video_key(os.path.join(out, names[0])))


if __name__ == "__main__":
    testkit.main()
