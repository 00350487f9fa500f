"""The merlin card end to end: its ISL98001 digitising a 1024x768p60 VGA
signal of colour bars with a frame counter, the frames moved by the bridge's
DMA sequencer, captured by avfeed through tools/ksim-run (bars_capture.py).

Needs root and /dev/fuse (ksim-run); skipped without."""

import bars_capture
import testkit


class MerlinCardTest(bars_capture.BarsCaptureTest):
    channel_prefix = "merlinvga"

    def test_merlin_card_gives_bars_and_a_counter_through_avfeed(self):
        self.capture("merlin", "1024x768", ["kestrel8", "morvaneboard1"])


if __name__ == "__main__":
    testkit.main()
