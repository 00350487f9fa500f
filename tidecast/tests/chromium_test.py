"""A real browser: headless Chromium opens a page served on loopback, which
connects to tidecast, receives the binary messages and reports them and the
close code back to the test; and the sample page of samples/tidecast, run as
it is against tidecast started with the sample options, draws the producer
double's pictures."""

import tcfixture  # first: it runs the test under the interpreter that has jwt

import asyncio
import base64
import http.server
import json
import os
import queue
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import websockets

from tcfixture import SLOW, Server
import testkit

CHROMIUM = os.environ.get("TIDECAST_CHROMIUM", "/usr/bin/chromium")
SAMPLES = os.path.join(testkit.SOURCE, "samples", "tidecast")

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

    def chromium(self, address, *extra):
        """Headless Chromium on `address` with a profile of its own; its profile folder."""
        profile = self.path("profile-%d" % len(os.listdir(self.tmp)))
        home = self.path("home")
        os.makedirs(home, exist_ok=True)
        argv = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile] + list(extra)
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        self.start(argv + [address], env={"HOME": home, "XDG_CONFIG_HOME": home, "XDG_CACHE_HOME": home})
        return profile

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
        self.chromium(address)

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

    def test_sample_page_draws_the_pictures(self):
        # The sample options as they are, run from a top folder whose "build"
        # is this build; only the ports are moved to free ones.
        top = self.path("top")
        os.makedirs(top)
        os.symlink(testkit.BUILD, os.path.join(top, "build"))
        with open(os.path.join(SAMPLES, "options")) as f:
            options = f.read().split()
        port = testkit.free_port()
        first, last = tcfixture.free_range(4, port)
        key = base64.b64encode(os.urandom(32)).decode()
        env = {"TIDECAST_AUTH_KEY": key, "SYSINFO_PROFILE": os.path.join(SAMPLES, "board")}
        folder = self.path("server")
        os.makedirs(folder)
        argv, _ = tcfixture.isolated(self, folder, [tcfixture.TIDECAST] + options +
                                     ["--port", port, "--portrange", "%d:%d" % (first, last)])
        server = self.start(argv, env=env, cwd=top)

        # Its own listener, not another program's on a port taken meanwhile.
        self.assertTrue(testkit.wait_listening(server, port, 10 * SLOW), server.output())

        token = subprocess.run([os.path.join(SAMPLES, "mint-token.py"), "/preview/demo"], env=dict(os.environ, **env),
                               capture_output=True, text=True, check=True).stdout.strip()
        url = ("ws://127.0.0.1:%d/preview/demo?picture=jpeg&tracks=va&packets=100000&interval=20&auth-token=%s"
               % (port, token))
        page = "file://%s#%s" % (os.path.join(SAMPLES, "preview.html"), urllib.parse.quote(url, safe=""))
        profile = self.chromium(page, "--remote-debugging-port=0")

        expression = """(() => {
            const canvas = document.getElementById("picture");
            const pixel = canvas.getContext("2d").getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data;
            return [Number(document.getElementById("frames").textContent), document.getElementById("shown").textContent,
                    pixel[0], pixel[1], pixel[2], canvas.width, canvas.height, document.getElementById("status").textContent];
        })()"""
        state = run_in_page(profile, expression, lambda v: v[0] >= 10, timeout=60 * SLOW)
        frames, shown, r, g, b, width, height, status = state
        self.assertEqual((width, height), (320, 240), status)
        # Picture n is red, green, blue, white in turn; video pts step 40 ms from the stream's origin.
        n = (int(shown) - tcfixture.ORIGIN) // 40000
        want = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)][n % 4]
        for got, expected in zip((r, g, b), want):
            self.assertLess(abs(got - expected), 24, (n, (r, g, b)))
        self.assertEqual(status, "Connected")
        self.assertIn("Start session", server.output())


def run_in_page(profile, expression, done, timeout):
    """Evaluates `expression` in the page of the Chromium using `profile`
    (through its DevTools port) until done(value); the value."""
    port_file = os.path.join(profile, "DevToolsActivePort")
    testkit.wait_for(lambda: os.path.exists(port_file) and open(port_file).read().count("\n") >= 1, timeout,
                     what="the DevTools port")
    port = int(open(port_file).read().split()[0])

    def page_target():
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as answer:
            pages = [t for t in json.load(answer) if t.get("type") == "page"]
        return pages[0]["webSocketDebuggerUrl"] if pages else None
    target = testkit.wait_for(page_target, timeout, what="the page in DevTools")

    async def evaluate():
        deadline = time.monotonic() + timeout
        async with websockets.connect(target, max_size=None) as devtools:
            for n in range(1, 1000000):
                await devtools.send(json.dumps({"id": n, "method": "Runtime.evaluate",
                                                "params": {"expression": expression, "returnByValue": True}}))
                while True:
                    answer = json.loads(await devtools.recv())
                    if answer.get("id") == n:
                        break
                value = answer["result"]["result"].get("value")
                if value is not None and done(value):
                    return value
                if time.monotonic() > deadline:
                    raise AssertionError("page state never reached: %r" % (value,))
                await asyncio.sleep(0.2)
    return asyncio.run(evaluate())


if __name__ == "__main__":
    testkit.main()
