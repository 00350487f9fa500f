"""The recorder program against bad inputs: streams it cannot record, hostile
timestamps, H.264 without start codes, inputs that block in the kernel."""

import os
import threading
import time

import testkit
from recorder_fixtures import (INT64_MAX, INT64_MIN, KEY, RecorderTest, Sources, data_stream, first_video_key,
                               mjpeg_video, packet_counts, pcm_audio, rawpacket_packet, recordings,
                               write_rawpacket)

ORIGIN = 1700000000 * 10**6


def rawpacket_av_data(path, origin, videos=50, audios=100, datas=0, times=None, start=0):
    """MJPEG video (µs, 25 fps), PCM audio (1/48000 s, 20 ms packets) and
    optionally a data stream, in time order from `start` seconds;
    times[(stream, i)] replaces the time of one packet without moving it."""
    streams = [mjpeg_video(), pcm_audio()] + ([data_stream()] if datas else [])
    us, ticks = start * 1000000, start * 48000
    nominal = ([(i * 40000, 0, us + i * 40000) for i in range(videos)] +
               [(i * 20000, 1, ticks + i * 960) for i in range(audios)] +
               [(i * 100000, 2, us + i * 100000) for i in range(datas)])
    payloads = [Sources.jpeg, b"\0" * 1920, b"KLV-ish data"]
    packets = []
    counters = [0, 0, 0]
    for _, index, t in sorted(nominal, key=lambda e: (e[0], e[1])):
        t = (times or {}).get((index, counters[index]), t)
        counters[index] += 1
        packets.append(rawpacket_packet(index, t, t, payloads[index], flags=KEY))
    write_rawpacket(path, streams, packets, origin)
    return path


def setUpModule():
    Sources.make("jpeg")


def tearDownModule():
    Sources.remove()


class Inputs(RecorderTest):

    def test_streams_other_than_audio_and_video_are_skipped(self):
        src = rawpacket_av_data(self.path("data.rawpacket"), ORIGIN, datas=20)
        out = self.folder("out")
        status, log = self.record_file(src, out)
        self.assertEqual(status, 0, log[-3000:])
        self.assertIn("no alive streams - exiting", log)
        self.assertEqual(log.count("neither audio nor video"), 1, log[-3000:])
        self.assertIn("stream 2 is data, neither audio nor video: not recorded", log)
        names = recordings(out)
        self.assertEqual(len(names), 1)
        self.assertEqual(packet_counts(os.path.join(out, names[0])), {"video": 50, "audio": 100})

    def test_packets_whose_time_cannot_be_represented_are_dropped(self):
        jumps = {
            (0, 10): INT64_MAX - 2**49 - 1,  # past the end of time once on the origin (FFmpeg
                                             # itself takes the last 2^49 for its own)
            (0, 20): INT64_MIN + 1,   # fits on the origin, not on the file's start 1 s later
            (1, 30): INT64_MAX // 2,  # 1/48000 s ticks overflow in microseconds
        }
        cases = [
            # name, origin, start, replaced times, video and audio packets recorded
            ("origin one second before the end of time", INT64_MAX - 1000000, 0, None, 26, 51),
            ("single packets jumping out of range", ORIGIN, 1, jumps, 48, 99),
        ]
        for name, origin, start, times, want_video, want_audio in cases:
            with self.subTest(name):
                src = rawpacket_av_data(self.path(name + ".rawpacket"), origin, times=times, start=start)
                out = self.folder(name)
                status, log = self.record_file(src, out)
                self.assertEqual(status, 0, log[-3000:])
                self.assertIn("no alive streams - exiting", log)
                self.assertIn("cannot be represented", log)
                names = recordings(out)
                self.assertEqual(len(names), 1, log[-3000:])
                self.assertEqual(packet_counts(os.path.join(out, names[0])),
                                 {"video": want_video, "audio": want_audio})

    def test_length_prefixed_h264_reaches_its_key_frames(self):
        out = self.folder("out")
        status, log = self.record_file(Sources.mp4, out)
        self.assertEqual(status, 0, log[-3000:])
        names = recordings(out)
        self.assertEqual(len(names), 1, log[-3000:])
        path = os.path.join(out, names[0])
        self.assertTrue(first_video_key(path))
        self.assertEqual(packet_counts(path)["video"], 75)

    def test_stop_while_an_input_blocks_in_the_kernel(self):
        # Opening a FIFO without a writer blocks in open(); one whose writer
        # sends nothing blocks in read(). Neither sees FFmpeg's interrupt.
        silent = self.fifo("silent.fifo")
        held = []
        threading.Thread(target=lambda: held.append(open(silent, "wb")), daemon=True).start()
        rec = self.recorder("--output_dir", self.tmp, self.fifo("no-writer.fifo"), silent)
        testkit.wait_for(lambda: held, timeout=10, what="the recorder opening the silent FIFO")
        self.addCleanup(held[0].close)
        time.sleep(0.5)
        started = time.monotonic()
        self.assertEqual(rec.stop(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 3)
        self.assertIn("recording stopped by SIGTERM signal", rec.output())


if __name__ == "__main__":
    testkit.main()
