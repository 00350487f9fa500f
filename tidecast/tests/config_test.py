"""The program's start and stop: every rejected configuration ends it with
status 1 before it listens, help and option errors, a port in use, and an
orderly stop on SIGTERM or SIGINT."""

import tcfixture  # first: it runs the test under the interpreter that has jwt

import signal
import socket
from unittest import mock

from tcfixture import SLOW, Server, run, session
import testkit

RANGE_SIZE = "port range must not exceed number of connections"
INSIDE = "web socket port must not be included into port range"
FORMAT = 'wrong port range format (it should be "start:end")'


class Configuration(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        if not tcfixture.namespaces_available():
            self.skipTest("needs a private mount namespace for /dev/log")

    def test_rejections(self):
        cases = [
            (["-a", "nowhere"], "invalid address"),
            (["-r", "9000"], FORMAT),
            (["-r", "9999:9000"], "invalid port range"),
            (["-r", "40000:40999"], "invalid port range"),
            (["-r", "0:999"], "invalid port range"),
            (["-m", "500"], RANGE_SIZE),
            (["-m", "lots"], RANGE_SIZE),
            (["-p", "9500"], INSIDE),
            (["--auth-key-file", "/nonexistent/key"], "cannot read the auth key file"),
        ]
        for n, (args, message) in enumerate(cases):
            with self.subTest(args=args):
                argv, syslog = tcfixture.isolated(self, self.path("case%d" % n), [tcfixture.TIDECAST, "--vstd"] + args)
                r = testkit.run(argv)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("<error> " + message + "\n", r.stdout)
                self.assertIn("Usage:", r.stdout)
                self.assertNotIn("Started at", r.stdout)
                testkit.wait_for(lambda: message in syslog.text(), 5, what="the message in syslog")

    def test_help_and_option_errors(self):
        argv, _ = tcfixture.isolated(self, self.path("help"), [tcfixture.TIDECAST, "--help"])
        r = testkit.run(argv)
        self.assertEqual(r.returncode, 0)
        text_of_help = " ".join(r.stdout.split())  # help texts are wrapped
        for text in ("Usage: ", "-a, --address <address>", "web socket listening address", "-p, --port <port>",
                     "-m, --maxconn <maxconn>", "-r, --portrange <portrange>",
                     "port range for internal connections (default 9000:9999)", "-s, --ssl",
                     "--producer <producer>", "--noauth", "--auth-key <auth-key>",
                     "Secret key for JWT authentication", "--auth-key-file <path>", "-v <level>",
                     "--vstd", "Output log to stdout", "--logname <name>", "Application log name"):
            self.assertIn(text, text_of_help)
        # No default values in the help.
        self.assertNotIn("[default", text_of_help)
        for n, (args, error) in enumerate(((["--bogus"], "Unknown option 'bogus'."),
                                           (["-p"], "Missing value after '-p'."))):
            argv, _ = tcfixture.isolated(self, self.path("error%d" % n), [tcfixture.TIDECAST] + args)
            r = testkit.run(argv)
            self.assertEqual(r.returncode, 1)
            self.assertIn("TidecastServer: %s\n" % error, r.stderr)

    def test_port_in_use(self):
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen()
            port = busy.getsockname()[1]
            server = Server(self, auth=False, maxconn=1, port=port, wait=False)
            self.assertEqual(server.proc.wait(10 * SLOW), 1)
        out = server.output()
        self.assertIn("<info> Started at 0.0.0.0:%d" % port, out)
        self.assertIn("<error> Server failed to listen on port %d due to" % port, out)
        self.assertIn("<info> Stopped with status code 1", out)
        self.assertLess(out.index("Started at"), out.index("Server failed"))

    def test_a_port_taken_after_it_was_handed_out(self):
        # Another program listens on the port the fixture was given: its
        # listener is not taken for tidecast's, and tidecast moves to another.
        with socket.socket() as other:
            other.bind(("0.0.0.0", 0))
            other.listen()
            taken = other.getsockname()[1]
            real = testkit.free_port
            given = iter([taken])
            with mock.patch.object(testkit, "free_port", lambda *kind: next(given, None) or real(*kind)):
                server = Server(self, auth=False, maxconn=1)
            self.assertNotEqual(server.port, taken)
            c = run(session(server.url(query=[("mode", "exit")])))
            self.assertEqual((c.code, c.reason), (4002, "Error in media request"))

    def test_orderly_stop(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                server = Server(self, "-s", maxconn=1)
                server.wait_log(" Secure connection mode: on")
                server.wait_log(" Port range: %d:%d" % (server.first, server.last))
                # SIGHUP and the user signals are relayed but change nothing.
                server.proc.signal(signal.SIGHUP)
                server.proc.signal(signal.SIGUSR1)
                server.wait_listening()
                self.assertEqual(server.stop(sig), 0)
                self.assertIn("<info> Stopped with status code 0", server.output())
                # The log also reached syslog under the application name.
                self.assertIn("TidecastServer", server.syslog.text())
                self.assertIn("Started at", server.syslog.text())


if __name__ == "__main__":
    testkit.main()
