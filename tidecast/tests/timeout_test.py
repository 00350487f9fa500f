"""The 10-second waits: a producer that never connects, and one that ignores
SIGTERM, whose slow end must not hold up the other connections."""

import tcfixture  # first: it runs the test under the interpreter that has jwt

import asyncio
import signal
import time

from tcfixture import SLOW, Client, Server, run
import testkit


class Timeouts(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        if not tcfixture.namespaces_available():
            self.skipTest("needs a private mount namespace for /dev/log")

    def test_waits_run_side_by_side(self):
        server = Server(self, auth=False, maxconn=3)
        loop_started = time.monotonic()

        async def never_connects():
            start = time.monotonic()
            c = await tcfixture.session(server.url(query=[("mode", "noconnect")]), timeout=20)
            return c, time.monotonic() - start

        async def ignores_sigterm():
            c = await Client(server.url(query=[("end", "hold"), ("packets", 1), ("ignoreterm", 1)])).open()
            await c.receive(1)
            pid = server.producers()[-1][0]
            stopped = time.monotonic()
            await c.close()
            # While that producer is being ended, another browser is served at once.
            start = time.monotonic()
            other = await tcfixture.session(server.url(query=[("end", "wait"), ("packets", 3)]))
            served_in = time.monotonic() - start
            while tcfixture.pid_alive(pid):
                await asyncio.sleep(0.05)
            return other, served_in, time.monotonic() - stopped

        async def both():
            return await asyncio.gather(never_connects(), ignores_sigterm())
        (timed_out, waited), (other, served_in, killed_after) = run(both())

        self.assertEqual((timed_out.code, timed_out.reason), (4005, "FFMPEG format context initialization failure"))
        self.assertGreater(waited, 9.5)
        self.assertLess(waited, 10 + 5 * SLOW)
        self.assertEqual((other.code, len(other.messages)), (1000, 3))
        self.assertLess(served_in, 2 * SLOW)
        # SIGTERM, SIGTERM again after 5 s, SIGKILL 5 s later.
        self.assertGreater(killed_after, 9.5)
        self.assertLess(killed_after, 10 + 3 * SLOW)
        server.wait_log("Media Producer process exited with code 9 status 1")
        server.wait_log("Session ended", count=3)
        self.assertIn("Failed to initialize ffmpeg context:", server.output())
        self.assertLess(time.monotonic() - loop_started, 30 * SLOW)

    def test_server_stop_with_a_stubborn_producer(self):
        server = Server(self, auth=False, maxconn=1)

        async def scenario():
            c = await Client(server.url(query=[("end", "hold"), ("packets", 1), ("ignoreterm", 1)])).open()
            await c.receive(1)
            server.proc.signal(signal.SIGTERM)
            await c.receive_all()
            return c
        c = run(scenario())
        self.assertEqual(c.code, 1000)
        # The last wait on the way out: 5 s for the producer, then it is killed.
        self.assertEqual(server.proc.wait(15 * SLOW), 0)
        pid = server.producers()[0][0]
        testkit.wait_for(lambda: not tcfixture.pid_alive(pid), 5, what="producer gone")


if __name__ == "__main__":
    testkit.main()
