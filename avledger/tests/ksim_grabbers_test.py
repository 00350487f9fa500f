"""The media inventory's frame grabbers on the simulated placeholder card:
avledger_list_grabbers inside tools/ksim-run. Needs root and /dev/fuse;
skipped without."""

import os
import unittest

import testkit

KSIM_RUN = os.path.join(testkit.SOURCE, "tools", "ksim-run")
KSIMD = testkit.binary("platform/ksim/ksimd/ksimd")
LIST = testkit.binary("avledger/avledger_list_grabbers")


class KsimGrabbers(unittest.TestCase):
    def setUp(self):
        why = testkit.ksim_run_unusable()
        if why:
            self.skipTest(why)

    def test_the_cards_grabber_is_listed(self):
        r = testkit.run([KSIM_RUN, "--card", "placeholder", "--", LIST], env={"KSIMD": KSIMD}, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["SIM001000.video0"], "the grabber, not the board node")
        r = testkit.run([KSIM_RUN, "--card", "placeholder", "--", LIST, "SIM.*audio.*"], env={"KSIMD": KSIMD},
                        timeout=60)
        self.assertEqual(r.stdout.split(), [])


if __name__ == "__main__":
    testkit.main()
