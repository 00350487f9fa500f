"""The web client against a real HTTP server (Python's http.server) and a
silent peer, through the webclient_fetch tool."""

import http.server
import os
import socket
import subprocess
import threading
import time
import unittest

import testkit

FETCH = testkit.binary("mediaserver/tests/webclient_fetch")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class AgainstRealServer(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        self.payload = os.urandom(300000)
        with open(os.path.join(self.tmp, "data.bin"), "wb") as f:
            f.write(self.payload)
        handler = lambda *a, **kw: Quiet(*a, directory=self.tmp, **kw)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", testkit.free_port()), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        super().tearDown()

    def test_body_by_content_length(self):
        r = subprocess.run([FETCH, "127.0.0.1", str(self.port), "/data.bin"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        head, body = r.stdout.split(b"BODY\n", 1)
        self.assertEqual(head, b"STATUS 200 OK\nDONE 300000\n")
        self.assertEqual(body, self.payload)

    def test_error_status_is_an_answer(self):
        r = subprocess.run([FETCH, "127.0.0.1", str(self.port), "/missing"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"STATUS 404 File\nDONE "), r.stdout[:80])
        self.assertIn(b"File not found", r.stdout)

    def test_silent_peer_times_out_and_refused_port_fails(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", testkit.free_port()))
            silent.listen(1)
            start = time.monotonic()
            r = subprocess.run([FETCH, "127.0.0.1", str(silent.getsockname()[1]), "/", "1"],
                               capture_output=True, timeout=30)
            took = time.monotonic() - start
        self.assertEqual((r.returncode, r.stdout), (1, b"FAILED\n"))
        self.assertLess(took, 3.0)
        r = subprocess.run([FETCH, "127.0.0.1", str(testkit.free_port()), "/"], capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (1, b"FAILED\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
