"""With the override variables empty, the store and the board use their fixed
paths under /tmp; run inside a private mount namespace with its own /tmp."""

import os
import subprocess
import unittest


SCRIPT = r"""
set -e
# A fresh /tmp, with the build tree put back in place when it lives under /tmp.
mount --bind /tmp /mnt
mount -t tmpfs tmpfs /tmp
case "$2" in /tmp/*) mkdir -p "$2"; mount --bind "/mnt/${2#/tmp/}" "$2" ;; esac
mkdir /tmp/configdb
printf '##config file, version 1\n::eth0:IPADDR::10.0.0.2\n' > /tmp/configdb/factory.cf
FACTORY_PROFILE= CONFIG_PROFILE= SYSINFO_PROFILE= "$1"
echo "--- saved"
cat /tmp/configdb/default.cf
echo "--- mode $(stat -c %a /tmp/configdb/default.cf)"
echo "--- cpu $(cat /tmp/sysinfo/system/cpu_usage)"
"""


class DefaultPaths(unittest.TestCase):
    def test_empty_variables_mean_fixed_paths(self):
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here (needs root)")
        demo = os.path.join(os.environ["MORVANE_BUILD"], "avledger", "avledger_demo")
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", SCRIPT, "sh", demo, os.environ["MORVANE_BUILD"]],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("only the factory profile has it): 10.0.0.2", r.stdout)
        saved = r.stdout.split("--- saved\n", 1)[1]
        self.assertIn("::eth0:IPADDR::10.0.0.9\n", saved)
        self.assertIn("::morscreen:PIN::4711\n", saved)
        self.assertIn("--- mode 640", r.stdout)
        self.assertIn("--- cpu 17", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
