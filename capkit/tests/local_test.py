"""The SDK's local backend against the capture-card module: capkit_local_test
inside tools/ksim-run with the card "placeholder" plugged, and what a killed
client leaves behind for the next one.

Needs root and /dev/fuse (ksim-run makes a mount namespace and serves the
nodes through FUSE); skipped without."""

import os
import unittest

import testkit

KSIM_RUN = os.path.join(testkit.SOURCE, "tools", "ksim-run")
KSIMD = testkit.binary("platform/ksim/ksimd/ksimd")
LOCAL_TEST = testkit.binary("capkit/capkit_local_test")


class LocalBackend(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        why = testkit.ksim_run_unusable()
        if why:
            self.skipTest(why)

    def ksim_run(self, *command, timeout=180):
        r = testkit.run([KSIM_RUN, "--card", "placeholder", "--"] + list(command), env={"KSIMD": KSIMD},
                        timeout=timeout)
        # The driver ran without faults and nothing was left behind.
        for text in ("ksim reported", "left behind", "still allocated"):
            self.assertNotIn(text, r.stderr, r.stdout + r.stderr)
        return r

    def test_backend_against_the_module(self):
        r = self.ksim_run(LOCAL_TEST)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("SKIPPED", r.stdout, "the card's nodes are there inside ksim-run")

    def test_a_client_killed_while_streaming_leaves_the_card_usable(self):
        script = ('"$0" --gtest_filter=*Streaming* --gtest_repeat=-1 >/dev/null 2>&1 & pid=$!; sleep 2; '
                  'kill -9 $pid; wait $pid; exec "$0" --gtest_filter=*SingleGrabs*:*Streaming*')
        r = self.ksim_run("sh", "-c", script, LOCAL_TEST)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("[  PASSED  ] 2 tests", r.stdout)


if __name__ == "__main__":
    testkit.main()
