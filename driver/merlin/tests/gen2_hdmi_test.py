"""The Gen2 card model's HDMI input end to end: tools/ksim-run with the "hdmi"
card (a lanner with 1920x1080p60 colour bars), avfeed capturing its HDMI-A
grabber into a channel, shm_probe reading it, and merlin_bars_check
finding the bars in full range and a frame number one higher in each frame
(bars_capture.py).

Needs root and /dev/fuse (ksim-run); skipped without."""

import bars_capture
import testkit


class Gen2HdmiTest(bars_capture.BarsCaptureTest):
    channel_prefix = "merlinhdmi"

    def test_hdmi_card_gives_bars_and_a_counter_through_avfeed(self):
        audio = ["morvaneaudio%d" % n for n in range(14, 20)]
        self.capture("hdmi", "1920x1080", ["kestrel%d" % n for n in range(8, 14)] + ["morvaneboard12"] + audio,
                     source="local:HRR001000.hdmi-a", kind="bars-full")


if __name__ == "__main__":
    testkit.main()
