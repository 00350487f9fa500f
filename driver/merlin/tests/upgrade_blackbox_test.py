"""The FPGA flash upgrade as a program sees it: through tools/ksim-run, an
outdated Gen2 card ("gen2-outdated") reports that it needs an upgrade, takes
the start request on its board node and reports progress up to the size of
the driver's lanner image, ending as done."""

import os
import re
import unittest

import testkit

KSIM_RUN = os.path.join(testkit.SOURCE, "tools", "ksim-run")
DAEMON = testkit.binary("platform/ksim/ksimd/ksimd")
CLIENT = testkit.binary("driver/merlin/merlin_upgrade_client")
LANNER_IMAGE_BYTES = 2123816


class Upgrade(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        why = testkit.ksim_run_unusable()
        if why:
            self.skipTest(why)

    def test_an_outdated_card_is_flashed_with_progress_up_to_the_image_size(self):
        r = testkit.run([KSIM_RUN, "--card", "gen2-outdated", "--", CLIENT], env={"KSIMD": DAEMON}, timeout=600)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertNotIn("ksim reported", r.stderr)
        self.assertNotIn("left behind", r.stderr)
        self.assertNotIn("still allocated", r.stderr)
        self.assertIn("node morvaneboard6 status 4", r.stdout)
        self.assertIn("started", r.stdout)
        end = re.search(r"^end status (\d+) written (\d+) total (\d+) steps (\d+) (\w+)$", r.stdout, re.M)
        self.assertIsNotNone(end, r.stdout)
        status, written, total, steps, order = end.groups()
        self.assertEqual("16", status)
        self.assertEqual(LANNER_IMAGE_BYTES, int(total))
        self.assertEqual(int(total), int(written))
        self.assertGreater(int(steps), 2)
        self.assertEqual("ordered", order)


if __name__ == "__main__":
    unittest.main()
