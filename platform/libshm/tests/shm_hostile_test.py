"""A hostile writer process flips header and frame-descriptor fields between
good and bad values while reader processes open, lock and query without pause:
the readers must come through whole (under the sanitizer build: without a
single report)."""

import os
import re

import testkit

HOSTILE = testkit.binary("platform/libshm/shm_hostile")
READERS = 3


class ShmHostileWriterTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        self.channel = "hostile-%d-ch" % os.getpid()
        self.addCleanup(testkit.remove_channel, self.channel)

    def test_readers_survive_fields_flipped_between_check_and_use(self):
        writer = self.start([HOSTILE, "write", self.channel, "3000"])
        writer.wait_output("ready")
        readers = [self.start([HOSTILE, "read", self.channel, "3500"]) for _ in range(READERS)]
        # What the writer was flipping when each reader ended, for the failure message.
        ended_at = {}

        def all_ended():
            for reader in readers:
                if reader not in ended_at and not reader.running():
                    ended_at[reader] = writer.output().strip().splitlines()[-1]
            return len(ended_at) == len(readers)

        testkit.wait_for(all_ended, 30, what="readers to finish")
        for reader in readers:
            out = reader.output()
            self.assertEqual(0, reader.wait(), "%s\nwriter at: %s" % (out, ended_at[reader]))
            self.assertNotIn("Sanitizer", out)
            opens, locks = map(int, re.search(r"opens (\d+) locks (\d+)", out).groups())
            # The good values were there often enough to get through.
            self.assertGreater(opens, 100, out)
            self.assertGreater(locks, 100, out)
        self.assertEqual(0, writer.wait(30), writer.output())


if __name__ == "__main__":
    testkit.main()
