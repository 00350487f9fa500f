"""The program ends by itself after its session counts: at the first idle
moment after more than 1000 sessions, and at the first session end after more
than 2000, closing the others with 1000."""

import tcfixture  # first: it runs the test under the interpreter that has jwt

import asyncio

from tcfixture import SLOW, Client, Server, run
import testkit


class SessionCounts(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        if not tcfixture.namespaces_available():
            self.skipTest("needs a private mount namespace for /dev/log")

    def server(self):
        return Server(self, auth=False, maxconn=60, level="info")

    async def held(self, server):
        c = await Client(server.url(query=[("end", "hold"), ("packets", 1)])).open()
        await c.receive(1)
        return c

    async def cycle(self, server, count, concurrency=24):
        """Creates `count` short sessions (a refusal past the limit does not count).
        Their path is refused after the session is created, so no producer is
        started: the count costs no processes."""
        state = {"created": 0, "inflight": 0}

        async def worker():
            while state["created"] + state["inflight"] < count:
                state["inflight"] += 1
                c = await tcfixture.session(server.url(path="/live/count"))
                state["inflight"] -= 1
                if c.code == 4001:
                    await asyncio.sleep(0.02)
                else:
                    self.assertEqual((c.code, c.reason), (4002, "Media request URL is ill-formed"))
                    state["created"] += 1
        await asyncio.gather(*[worker() for _ in range(concurrency)])
        self.assertEqual(state["created"], count)

    def test_ends_when_idle_after_1000_sessions(self):
        server = self.server()

        async def scenario():
            first = await self.held(server)
            await self.cycle(server, 1000)
            # 1001 sessions created, but the first is still live.
            await asyncio.sleep(0.5 * SLOW)
            self.assertTrue(server.proc.running())
            await first.close()
        run(scenario())
        self.assertEqual(server.proc.wait(20 * SLOW), 0)
        self.assertIn("<info> Stopped with status code 0", server.output())

    def test_ends_at_a_session_end_after_2000_sessions(self):
        server = self.server()

        async def scenario():
            first = await self.held(server)
            await self.cycle(server, 1999)
            await asyncio.sleep(0.5 * SLOW)
            self.assertTrue(server.proc.running())
            last = await self.held(server)  # the 2001st
            self.assertTrue(server.proc.running())
            await last.close()
            await first.receive_all()
            return first
        first = run(scenario())
        self.assertEqual((first.code, first.reason), (1000, ""))
        self.assertEqual(server.proc.wait(20 * SLOW), 0)


if __name__ == "__main__":
    testkit.main()
