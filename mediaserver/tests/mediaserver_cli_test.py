"""mediaserver's command line, configuration messages and exit codes, log
levels, and syslog under "upnp" (against a private /dev/log)."""

import os
import signal
import subprocess
import unittest

import netns
import testkit
from ms_fixtures import BINARY, DEVICE, SERVER, SyslogSink, config_args, namespaces_available

HELP = (
    "Options:\n"
    "-h                  show help\n"
    "-device device config  device configuration file\n"
    "-server server config  server configuration file\n"
    "-livestream live streams config  live stream configuration file\n"
    "-archive archive config  archive configuration file\n"
    "-archive_directory archive directory  top level archive directory\n"
    "-name server name   override server friendly name\n"
    "-v verbose_level    verbose level 0...7\n"
    "-vstd               log to stdout instead of syslog\n"
)

LEVEL_CHOICES = "verbose_level can have value 1...7 or emerg,alert,crit,err,warning,notice,info,debug\n"
NEITHER = "Neither livestream nor recorder configuration is not specified."


def run(args, **kw):
    return testkit.run([BINARY] + args, timeout=30, **kw)


class Options(testkit.TempDirTest):
    def test_help_word_for_word(self):
        r = run(["-h"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, HELP, ""))

    def test_help_exits_where_it_is_parsed(self):
        r = run(["-device", "a", "-device", "b", "-h", "-unknown"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, HELP)
        self.assertEqual(r.stderr, "Maximum 1 of device config can be specified\n")

    def test_option_errors_end_with_255(self):
        cases = [
            (["-x"], "%s: unrecognized option '-x'\n"),
            (["--device", "d"], "%s: unrecognized option '--device'\n"),
            (["-vstd", "-device"], "%s: missing argument for option '-device'\n"),
        ]
        for args, message in cases:
            r = run(args)
            self.assertEqual(r.returncode, 255, args)
            self.assertEqual(r.stderr, message % BINARY, args)
            self.assertEqual(r.stdout, "", args)

    def test_repeated_options_keep_the_first_value(self):
        good = config_args(self.tmp)
        r = run(good + ["-device", "/nonexistent/device.conf", "-vstd"])
        self.assertEqual(r.returncode, 253, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "Maximum 1 of device config can be specified\n")
        for option, name in (("-server", "server config"), ("-livestream", "live streams config"),
                             ("-archive", "archive config"), ("-archive_directory", "archive directory"),
                             ("-name", "server name")):
            r = run(["-vstd", option, "a", option, "b", "-device", "/nonexistent"])
            self.assertEqual(r.stderr, "Maximum 1 of %s can be specified\n" % name)

    def test_positional_words_are_ignored(self):
        r = run(config_args(self.tmp) + ["stray", "-vstd", "--", "-x"])
        self.assertEqual(r.returncode, 253, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "")


class LogLevels(testkit.TempDirTest):
    # The no-content-source path logs debug, err and info lines, then ends.
    DEBUG = "Loading device.conf"
    INFO = "Release configs."

    def lines(self, args):
        r = run(config_args(self.tmp) + ["-vstd"] + args)
        self.assertEqual(r.returncode, 253, r.stdout + r.stderr)
        return r

    def test_levels(self):
        cases = [
            ([], [NEITHER], [self.DEBUG, self.INFO]),
            (["-v", "6"], [NEITHER, self.INFO], [self.DEBUG]),
            (["-v", "debug"], [self.DEBUG, "Loading server.conf", "Loading configs is done", NEITHER,
                               self.INFO], []),
            (["-v", "7/x"], [self.DEBUG], []),
            (["-v", "3"], [NEITHER], [self.INFO]),
            (["-v", "crit"], [], [NEITHER]),
        ]
        for args, shown, hidden in cases:
            out = self.lines(args).stdout
            for line in shown:
                self.assertIn(line + "\n", out, args)
            for line in hidden:
                self.assertNotIn(line, out, args)

    def test_bad_level_lets_everything_through(self):
        r = self.lines(["-v", "loud"])
        self.assertEqual(r.stderr, LEVEL_CHOICES)
        self.assertIn(self.DEBUG, r.stdout)
        r = self.lines(["-v", "8"])
        self.assertEqual(r.stderr, LEVEL_CHOICES)
        self.assertIn(self.DEBUG, r.stdout)

    def test_third_level_is_refused(self):
        r = self.lines(["-v", "3", "-v", "7", "-v", "1"])
        self.assertEqual(r.stderr, "Maximum 2 of verbose_level can be specified\n")
        self.assertIn(self.DEBUG, r.stdout, "the second value stays")


def replace(lines, key, new):
    """lines with the line of key replaced by new (a list, empty to drop it)."""
    out = []
    for line in lines:
        if line.split("=")[0].strip() == key:
            out.extend(new)
        else:
            out.append(line)
    return out


ICON = "icon=icon.jpg, /tmp/icon.jpg, 48, 48"


class ConfigurationMessages(testkit.TempDirTest):
    def load(self, device=None, server=None, extra=()):
        r = run(config_args(self.tmp, device, server) + ["-vstd", "-v", "7"] + list(extra))
        return r.returncode, r.stdout

    def test_bad_files_end_with_254(self):
        dev = os.path.join(self.tmp, "device.conf")
        srv = os.path.join(self.tmp, "server.conf")
        device_failed = "Failed to load device configuration from '%s'" % dev
        server_failed = "Failed to load server configuration from '%s'" % srv
        cases = [
            (replace(DEVICE, "serialNumber", []), None,
             "Bad configuration at line 9: missing mandatory parameter 'serialNumber'", device_failed),
            (DEVICE + ["colour=blue"], None, "Bad configuration at line 11: unknown parameter: colour",
             device_failed),
            (None, SERVER + ["port"], "Bad configuration at line 10: missing key/value delimiter",
             server_failed),
            (None, replace(SERVER, "port", ["port=80x"]), "Bad configuration at line 1: invalid value of type 'int' : 80x",
             server_failed),
            (None, replace(SERVER, "port", ["port=99999999999"]),
             "Bad configuration at line 1: invalid value of type 'int' : 99999999999", server_failed),
            (None, SERVER + [ICON] * 5, "Bad configuration at line 14: too many items in array: icon",
             server_failed),
            (None, SERVER + ["icon=icon.jpg, /tmp/icon.jpg, 48"],
             "Bad configuration at line 10: missing mandatory parameter at position 4", server_failed),
            (None, SERVER + ["networkInterface=eth%d" % i for i in range(1, 4)],
             "Bad configuration at line 12: too many items in array: networkInterface", server_failed),
            (None, replace(SERVER, "networkInterface", []),
             "Bad configuration at line 8: missing mandatory parameter 'networkInterface'", server_failed),
            (None, replace(SERVER, "titleLive", []),
             "Bad configuration at line 8: missing mandatory parameter 'titleLive'", server_failed),
        ]
        for device, server, message, failed in cases:
            code, out = self.load(device, server, ["-archive", "a.list"])
            self.assertEqual(code, 254, message)
            self.assertIn(message + "\n" + failed + "\n", out)
            self.assertNotIn("started", out)

    def test_missing_file(self):
        missing = os.path.join(self.tmp, "absent.conf")
        r = run(["-vstd", "-device", missing, "-archive", "a.list"])
        self.assertEqual(r.returncode, 254)
        self.assertEqual(r.stdout, "Bad configuration at line 0: failed to open file '%s'\n"
                                   "Failed to load device configuration from '%s'\n" % (missing, missing))

    def test_start_without_a_usable_interface_ends_with_252(self):
        # No interface has this name, so nothing is bound anywhere.
        server = replace(SERVER, "networkInterface", ["networkInterface=mstest-noif"])
        r = run(config_args(self.tmp, server=server) + ["-vstd", "-archive", "a.list"])
        self.assertEqual(r.returncode, 252, r.stdout)
        self.assertIn("No availale network interfaces\nError UPnP initialize.\n"
                      "Application: UPnP media server stopped\n", r.stdout)
        self.assertTrue(r.stdout.endswith("Exit\n"), r.stdout)

    def test_accepted_variants_load(self):
        cases = [
            ([l.replace("friendlyName", "FRIENDLYNAME") for l in DEVICE], None, None),
            (DEVICE + ["manufacturer=Other"], None, "Bad configuration at line 11: multiple definition: manufacturer"),
            (None, SERVER + [ICON] * 3 + ["icon=x.png, /tmp/x.png, 16, 16, image/png"], None),
            (None, SERVER + ["networkInterface=eth1", "presentationURL=http://x/"], None),
            (None, SERVER + ["autoPlay=none, uuid:renderer"], "    Reset values to NULL"),
            (None, SERVER + ["autoPlay=Channel 1, none"], "    Reset values to NULL"),
            (None, SERVER + ["# comment", "  ", "\r", "  port = 0 \r"], "Bad configuration at line 13: multiple definition: port"),
        ]
        for device, server, message in cases:
            code, out = self.load(device, server)
            self.assertEqual(code, 253, out)
            self.assertIn(NEITHER, out)
            if message:
                self.assertIn(message + "\n", out)
        code, out = self.load(None, SERVER + ["autoPlay=Channel 1, uuid:renderer"])
        self.assertNotIn("Reset values", out)
        self.assertIn("Autoplay Info: title = 'Channel 1', device = 'uuid:renderer'", out)


@unittest.skipUnless(namespaces_available(), "no private mount namespace here (needs root)")
class Syslog(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        self.sink = SyslogSink(self.tmp)

    def tearDown(self):
        self.sink.close()
        super().tearDown()

    def in_namespace(self, setup, args):
        script = setup + self.sink.prefix() + 'exec "$@"'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", BINARY] + args

    @unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
    def test_running_server_logs_under_upnp(self):
        runtime = os.path.join(self.tmp, "run")
        args = config_args(self.tmp) + ["-archive", os.path.join(self.tmp, "a.list")]
        ns = netns.Alone()  # it leads nowhere: the announcements reach no network
        self.addCleanup(ns.close)
        p = self.start(ns.argv(self.in_namespace("", args)), env={"UPNP_RUNTIME_DIR": runtime})
        self.sink.collect("Application: UPnP media server started")
        testkit.wait_for(lambda: os.path.exists(os.path.join(runtime, "server.port")), what="port file")
        self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
        records = self.sink.collect("Exit")
        notices = [text for prio, text in records if prio == 8 + 5]
        self.assertEqual(notices, ["Application: UPnP media server started", "Create file server.port",
                                   "Application: UPnP media server stopped (SIGTERM)",
                                   "Server: destroy content directories:", "Thread mutex destroy (server)",
                                   "Exit"])
        self.assertFalse([r for r in records if r[0] > 8 + 5], "nothing above notice at the default level")
        self.assertIn((8 + 4, "Archive configuration file '%s' is missing" % args[-1]), records,
                      "an empty archive says why at the default level")
        self.assertEqual(p.output(), "", "nothing on standard output without -vstd")

    def test_debug_level_and_errors_reach_syslog(self):
        r = subprocess.run(self.in_namespace("", config_args(self.tmp) + ["-v", "7"]),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 253, r.stderr)
        records = self.sink.collect(NEITHER)
        self.assertIn((8 + 7, "Loading device.conf"), records)
        self.assertIn((8 + 3, NEITHER), records)
        self.assertIn((8 + 6, "Release configs."), self.sink.collect("Release configs."))
        self.assertEqual(r.stdout, "")

    def test_no_options_use_the_fixed_paths(self):
        # The appliance's /etc/upnp, given to this namespace only by an overlay on /etc.
        upper, work = os.path.join(self.tmp, "upper"), os.path.join(self.tmp, "work")
        os.makedirs(os.path.join(upper, "upnp"))
        os.makedirs(work)
        config_args(os.path.join(upper, "upnp"))
        setup = "mount -t overlay overlay -o lowerdir=/etc,upperdir=%s,workdir=%s /etc && " % (upper, work)
        r = subprocess.run(self.in_namespace(setup, []), capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 253, r.stderr)
        self.assertIn((8 + 3, NEITHER), self.sink.collect(NEITHER))
        self.assertFalse(os.path.exists("/etc/upnp"), "the machine's /etc is untouched")


if __name__ == "__main__":
    unittest.main(verbosity=2)
