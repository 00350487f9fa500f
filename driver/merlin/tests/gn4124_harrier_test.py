"""The harrier card end to end: tools/ksim-run with the "harrier" card (the
GN4124 bridge, its FPGA loaded bit by bit at start-up, 1920x1080p60 colour
bars on the DVI receiver of its VGA/DVI input), avfeed capturing the first
local grabber into a channel, shm_probe reading it, and merlin_bars_check
finding the bars and a frame number one higher in each frame
(bars_capture.py).

Needs root and /dev/fuse (ksim-run); skipped without."""

import bars_capture
import testkit


class HarrierTest(bars_capture.BarsCaptureTest):
    channel_prefix = "merlinharrier"

    def test_harrier_card_gives_bars_and_a_counter_through_avfeed(self):
        # The video and the VGA/DVI input.
        self.capture("harrier", "1920x1080", ["kestrel8", "kestrel9"], class_prefix="kestrel")


if __name__ == "__main__":
    testkit.main()
