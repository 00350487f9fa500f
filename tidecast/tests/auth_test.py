"""Admission by token: tokens minted with python3-jwt, accepted or refused
with close code 4000 and the refusal's warning line; the token never shows in
a log line, the status board or the producer's command line; the key is kept
out of the process list and the producers' environment."""

import tcfixture  # first: it runs the test under the interpreter that has jwt

import base64
import json
import os
import subprocess
import time

import jwt

from tcfixture import OMIT, SLOW, Client, Server, run, session
import testkit

REFUSED = (4000, "Token validation failed")


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Tokens(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        if not tcfixture.namespaces_available():
            self.skipTest("needs a private mount namespace for /dev/log")

    def test_tokens(self):
        server = Server(self, maxconn=2)
        now = int(time.time())
        other_key = os.urandom(32)
        unsigned = b64(b'{"alg":"none","typ":"JWT"}') + "." + b64(json.dumps(
            {"iss": server.serial, "aud": "preview/t1", "exp": now + 600}).encode()) + "."
        tokens = {
            "valid": server.token(),
            "valid HS384": server.token(algorithm="HS384"),
            "valid HS512": server.token(algorithm="HS512"),
            "valid past 2038": server.token(exp=2 ** 33),
            "exp beyond 64 bits": server.token(exp=2 ** 64),
            "valid without nbf": server.token(nbf=OMIT),
            "expired": server.token(exp=now - 5),
            "not yet valid": server.token(nbf=now + 120),
            "wrong issuer": server.token(iss="SN-other"),
            "issuer null": server.token(iss=None),
            "wrong audience": server.token(aud="preview/t2"),
            "no audience": server.token(aud=OMIT),
            "dots in the claims and the header": jwt.encode(
                {"iss": server.serial, "aud": "preview/t.1", "sub": "first.last@example.com", "host": "10.0.0.1",
                 "nbf": now - 60, "exp": now + 600}, server.key, algorithm="HS256", headers={"kid": "key.1"}),
            "exp a string": server.token(exp=str(now + 600)),
            "exp true": server.token(exp=True),
            "exp an object": server.token(exp={"at": now + 600}),
            "nbf a string": server.token(nbf=str(now - 60)),
            "nbf true": server.token(nbf=True),
            "nbf an object": server.token(nbf={}),
            "other key": server.token(key=other_key),
            "alg none": unsigned,
            "alg none, libjwt's form": jwt.encode({"iss": server.serial, "aud": "preview/t1", "exp": now + 600},
                                                  None, algorithm="none"),
            "malformed": "not-a-token",
            "cut signature": server.token()[:-6],
            "empty": "",
        }
        cases = [
            ("valid", None),
            ("valid HS384", None),
            ("valid HS512", None),
            ("valid past 2038", None),
            ("valid without nbf", None),
            ("exp beyond 64 bits", "Failed to decode token: "),
            ("expired", "Token expired. exp=%d now=" % (now - 5)),
            ("not yet valid", "Token not valid yet. nbf=%d now=" % (now + 120)),
            ("wrong issuer", "Wrong token serial number: SN-other"),
            ("issuer null", "Empty field: iss"),
            ("wrong audience", "Wrong URI path component. From token: preview/t2 From path: /preview/t1"),
            ("no audience", "Wrong URI path component. From token:  From path: /preview/t1"),
            ("dots in the claims and the header", None),
            ("exp a string", "Field is not a number: exp"),
            ("exp true", "Field is not a number: exp"),
            ("exp an object", "Field is not a number: exp"),
            ("nbf a string", "Field is not a number: nbf"),
            ("nbf true", "Field is not a number: nbf"),
            ("nbf an object", "Field is not a number: nbf"),
            ("other key", "Failed to decode token: "),
            ("alg none", "Failed to decode token: "),
            ("alg none, libjwt's form", "Failed to decode token: "),
            ("malformed", "Failed to decode token: "),
            ("cut signature", "Failed to decode token: "),
            ("empty", "Empty token"),
        ]
        paths = {"dots in the claims and the header": "/preview/t.1"}
        for n, (name, warning) in enumerate(cases):
            with self.subTest(name):
                before_starts = len(server.producers())
                before_log = server.output()
                c = run(session(server.url(path=paths.get(name, "/preview/t1"), query=[("end", "wait"), ("packets", 2)],
                                           token=tokens[name])))
                new_log = server.output()[len(before_log):]
                if warning is None:
                    self.assertEqual((c.code, len(c.messages)), (1000, 2), new_log)
                    self.assertEqual(len(server.producers()), before_starts + 1)
                    server.wait_log("Session ended", count=server.output().count("Start session"))
                else:
                    self.assertEqual((c.code, c.reason), REFUSED)
                    self.assertIn("<warning> " + warning, new_log)
                    self.assertIn("Reject connection from: ::ffff:127.0.0.1. Token validation failed", new_log)
                    self.assertNotIn("Start session", new_log)
                    self.assertEqual(len(server.producers()), before_starts)
        # No token at all.
        c = run(session(server.url()))
        self.assertEqual((c.code, c.reason), REFUSED)
        server.wait_log("<warning> Empty token", count=2)

        # The token text shows nowhere: log lines, syslog, status board, producers' arguments.
        everything = server.output() + server.syslog.text()
        for root, _, files in os.walk(server.board):
            for f in files:
                with open(os.path.join(root, f), errors="replace") as fh:
                    everything += fh.read()
        for _, argv in server.producers():
            everything += "\n".join(argv)
        for name, token in tokens.items():
            if token:
                self.assertNotIn(token, everything, name)
                self.assertNotIn(token.split(".")[-1] or token, everything, name)
        self.assertTrue(all(a[-1] == "--vstd" and a[0] in ("--type=t1", "--type=t.1") for _, a in server.producers()))
        # Accepted sessions got the first ports in turn.
        self.assertEqual(server.released()[:2], [server.first, server.first + 1])

    def test_limit_after_token(self):
        server = Server(self, maxconn=1)

        async def scenario():
            held = await Client(server.url(query=[("end", "hold"), ("packets", 1)], token=server.token())).open()
            await held.receive(1)
            full = await tcfixture.session(server.url(token=server.token()))
            bad = await tcfixture.session(server.url(token=server.token(exp=1)))
            await held.close()
            return full, bad
        full, bad = run(scenario())
        self.assertEqual((full.code, full.reason), (4001, "Connections limit exceeded"))
        # The token is checked first, so a bad one gets 4000 even when the server is full.
        self.assertEqual((bad.code, bad.reason), REFUSED)

    def test_missing_key_or_serial(self):
        cases = [
            ({"key": b""}, "Empty key"),
            ({"serial": None}, "Empty device serial number"),
            ({"serial": ""}, "Empty device serial number"),
        ]
        for kwargs, warning in cases:
            with self.subTest(warning=warning, kwargs=kwargs):
                server = Server(self, maxconn=1, **kwargs)
                token = jwt.encode({"iss": "", "aud": "preview/t1", "exp": int(time.time()) + 60}, "k",
                                   algorithm="HS256")
                c = run(session(server.url(token=token)))
                self.assertEqual((c.code, c.reason), REFUSED)
                server.wait_log("<warning> " + warning)
                self.assertEqual(server.producers(), [])

    def test_sample_minter_without_a_usable_key_says_what_it_needs(self):
        minter = os.path.join(testkit.SOURCE, "samples", "tidecast", "mint-token.py")
        env = {k: v for k, v in os.environ.items() if k != "TIDECAST_AUTH_KEY"}
        for value, text in [(None, "TIDECAST_AUTH_KEY is not set"), ("", "TIDECAST_AUTH_KEY is not set"),
                            ("not base64!", "TIDECAST_AUTH_KEY is not base64 text")]:
            with self.subTest(value=value):
                r = subprocess.run([minter, "/preview/demo"], capture_output=True, text=True, timeout=30,
                                   env=env if value is None else dict(env, TIDECAST_AUTH_KEY=value))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.strip().splitlines(), ["mint-token.py: " + text + (
                    "; export the key tidecast was started with (base64)" if "not set" in text else "")])

    def test_noauth_ignores_tokens(self):
        server = Server(self, "--auth-key", base64.b64encode(b"k").decode(), maxconn=1, auth=False)
        c = run(session(server.url(query=[("end", "wait"), ("packets", 1)], token="anything")))
        self.assertEqual(c.code, 1000)
        server.wait_log("Client authentication: disabled")

    def test_key_from_environment_stays_out_of_sight(self):
        key = os.urandom(24)
        text = base64.b64encode(key).decode()
        server = Server(self, maxconn=1, key=b"", env={"TIDECAST_AUTH_KEY": text})
        server.key = key

        async def scenario():
            c = await Client(server.url(query=[("end", "hold"), ("packets", 1)], token=server.token())).open()
            await c.receive(1)
            pid = server.producers()[0][0]
            with open("/proc/%d/environ" % pid, "rb") as f:
                producer_env = f.read()
            with open("/proc/%d/cmdline" % server.proc.pid, "rb") as f:
                cmdline = f.read()
            await c.close()
            return producer_env, cmdline
        producer_env, cmdline = run(scenario())
        self.assertIn(b"TIDECAST_PRODUCER_LOG=", producer_env)
        self.assertNotIn(b"TIDECAST_AUTH_KEY", producer_env)
        self.assertNotIn(text.encode(), cmdline)
        self.assertNotIn(text, server.output() + server.syslog.text())


if __name__ == "__main__":
    testkit.main()
