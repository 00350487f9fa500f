"""A real browser: headless Chromium opens a page served on loopback, which
connects to tidecast, receives the binary messages and reports them and the
close code back to the test."""

import tcfixture  # first: it runs the test under the interpreter that has jwt

import http.server
import json
import os
import queue
import threading
import urllib.parse

from tcfixture import SLOW, Server
import testkit

CHROMIUM = os.environ.get("TIDECAST_CHROMIUM", "/usr/bin/chromium")

# Opens each WebSocket URL of the page's query in turn and posts what it got.
PAGE = b"""<!doctype html>
<html><body><script>
const urls = JSON.parse(decodeURIComponent(location.hash.slice(1)));
function hash(bytes, from) {
  let h = 0;
  for (let i = from; i < bytes.length; i++) h = (Math.imul(h, 31) + bytes[i]) >>> 0;
  return h;
}
function run(i) {
  if (i >= urls.length) return;
  const got = [];
  const ws = new WebSocket(urls[i]);
  ws.binaryType = "arraybuffer";
  ws.onmessage = (e) => {
    const b = new Uint8Array(e.data);
    got.push({size: b.length, head: Array.from(b.slice(0, 12)), hash: hash(b, 12)});
  };
  ws.onclose = (e) => {
    fetch("/result", {method: "POST", body: JSON.stringify({index: i, code: e.code, reason: e.reason,
                                                           messages: got})})
      .then(() => run(i + 1));
  };
}
run(0);
</script></body></html>
"""


def payload_hash(data):
    h = 0
    for x in data:
        h = (h * 31 + x) & 0xffffffff
    return h


class PageServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.results = queue.Queue()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                outer.results.put(json.loads(body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass
        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


class Browser(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        if not tcfixture.namespaces_available():
            self.skipTest("needs a private mount namespace for /dev/log")

    def test_chromium_receives_messages_and_close_codes(self):
        server = Server(self, maxconn=2)
        page = PageServer()
        self.addCleanup(page.close)
        urls = [
            server.url(query=[("end", "wait"), ("packets", 10), ("size", 2000)], token=server.token()),
            server.url(token=server.token(exp=1)),
            server.url(query=[("mode", "crash")], token=server.token()),
        ]
        address = "http://127.0.0.1:%d/page.html#%s" % (page.server_port, urllib.parse.quote(json.dumps(urls)))
        profile = self.path("profile")
        home = self.path("home")
        os.makedirs(home)
        argv = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
        if os.getuid() == 0:
            argv.append("--no-sandbox")
        self.start(argv + [address], env={"HOME": home, "XDG_CONFIG_HOME": home, "XDG_CACHE_HOME": home})

        results = [page.results.get(timeout=60 * SLOW) for _ in urls]
        self.assertEqual([r["index"] for r in results], [0, 1, 2])
        streamed, refused, crashed = results

        self.assertEqual((streamed["code"], streamed["reason"]), (1000, ""))
        want = tcfixture.expected_messages("va", 10, size=2000)
        self.assertEqual([m["size"] for m in streamed["messages"]], [len(w) for w in want])
        self.assertEqual([bytes(m["head"]) for m in streamed["messages"]], [w[:12] for w in want])
        self.assertEqual([m["hash"] for m in streamed["messages"]], [payload_hash(w[12:]) for w in want])

        self.assertEqual((refused["code"], refused["reason"]), (4000, "Token validation failed"))
        self.assertEqual(refused["messages"], [])
        self.assertEqual((crashed["code"], crashed["reason"]), (4003, "Media Producer has terminated unexpectedly"))


if __name__ == "__main__":
    testkit.main()
