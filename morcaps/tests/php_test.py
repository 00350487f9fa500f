"""The morcaps PHP extension loaded by the real php CLI.

Each case runs php in a private mount namespace whose /etc holds the case's
VERSIONS file (or none), so the extension reads the real path."""

import os
import subprocess
import unittest

import testkit

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "php", "morcaps_test.php")
PHP = os.environ.get("MORCAPS_PHP", "php")
EXTENSION = os.environ.get("MORCAPS_EXTENSION", testkit.binary("morcaps/morcaps.so"))
SHIM = os.environ.get("MORCAPS_DLOPEN_SHIM", testkit.binary("morcaps/libmorcaps_test_dlopen_shim.so"))

# Private /etc: a tmpfs of links to the host's entries plus our VERSIONS.
NAMESPACE_SETUP = r'''
set -e
T="$1"; shift
mkdir -p "$T/hostetc"
mount --bind /etc "$T/hostetc"
mount -o remount,bind,ro "$T/hostetc"
mount -t tmpfs tmpfs /etc
for e in "$T"/hostetc/* "$T"/hostetc/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    ln -s "$e" /etc/
done
rm -f /etc/VERSIONS
if [ -f "$T/VERSIONS" ]; then cp "$T/VERSIONS" /etc/VERSIONS; fi
exec "$@"
'''


def sanitizer_env():
    """php is not instrumented: preload the runtimes (behind the dlopen shim)."""
    if not testkit.SANITIZED:
        return []
    wanted = os.environ.get("MORVANE_SANITIZE", "")
    libs = [SHIM]
    for name in [lib for kind, lib in (("address", "libasan.so"), ("undefined", "libubsan.so")) if kind in wanted]:
        path = subprocess.run(["gcc", "-print-file-name=" + name], capture_output=True,
                              text=True, check=True).stdout.strip()
        libs.append(os.path.realpath(path))
    return ["LD_PRELOAD=" + ":".join(libs),
            "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:abort_on_error=0",
            "USE_ZEND_ALLOC=0"]


def namespaces_available():
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                              capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


@unittest.skipUnless(namespaces_available(), "needs a private mount namespace (root)")
class MorcapsPhpTest(testkit.TempDirTest):

    def php(self, scenario, versions=None):
        if versions is not None:
            with open(self.path("VERSIONS"), "w") as f:
                f.write(versions)
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", NAMESPACE_SETUP, "sh", self.tmp,
                "env"] + sanitizer_env() + [
                PHP, "-n", "-d", "extension=" + EXTENSION, "-d", "display_errors=stderr",
                "-d", "error_reporting=-1", SCRIPT, scenario]
        result = testkit.run(argv, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertIn("ALL OK", result.stdout)
        return result.stdout

    def test_module_and_resolution(self):
        self.php("resolution")

    def test_without_a_table(self):
        for versions in (None, 'DEVICEID="15"\n'):
            with self.subTest(versions=versions):
                self.php("notable", versions)

    def test_generic_platform(self):
        for product in (14, 25, 26, 30):
            with self.subTest(product=product):
                self.php("generic", 'NAME="x"\nDEVICEID="%d"\n' % product)

    def test_tavel2_platform(self):
        self.php("tavel2", 'DEVICEID="37" # comment\n')

    def test_tavel_mini_platform(self):
        self.php("mini", 'DEVICEID=""44""\n')

    def test_unreadable_product_id_fails_only_the_page(self):
        for versions in ('DEVICEID=37\n', 'DEVICEID=""\n', 'NAME="x"\n'):
            with self.subTest(versions=versions):
                self.php("badversions", versions)


if __name__ == "__main__":
    testkit.main()
