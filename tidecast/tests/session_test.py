"""Sessions as a browser and the producer see them: the producer's command
line, the close code for each way a session ends, the internal port pool, the
connection limit and the stop on SIGTERM."""

import asyncio
import concurrent.futures
import os
import signal
import time
import unittest

import tcfixture
from tcfixture import SLOW, Client, Server, run, session
import testkit


class Sessions(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        if not tcfixture.namespaces_available():
            self.skipTest("needs a private mount namespace for /dev/log")

    def test_producer_command_line(self):
        server = Server(self, auth=False, maxconn=2)
        run(session(server.url(query=[("width", 640), ("auth-token", "x.y.z"), ("width", 320),
                                      ("Auth-Token", "q"), ("mode", "exit")])))
        run(session(server.url(path="/preview/", query=[("mode", "exit")])))
        (_, first), (_, second) = server.producers()
        self.assertEqual(first, ["--type=t1", "--width=640", "--width=320", "--Auth-Token=q", "--mode=exit",
                                 "--port=%d" % server.first, "--loglevel=debug", "--vstd"])
        self.assertEqual(second[0], "--type=")
        # The logged request leaves the token out.
        server.wait_log("Requested url: ws://127.0.0.1:%d/preview/t1?width=640&width=320&Auth-Token=q&mode=exit"
                        % server.port)
        self.assertNotIn("x.y.z", server.output() + server.syslog.text())

        quiet = Server(self, auth=False, maxconn=1, level=None, vstd=False)
        run(session(quiet.url(query=[("mode", "exit")])))
        self.assertEqual(quiet.producers()[0][1], ["--type=t1", "--mode=exit", "--port=%d" % quiet.first,
                                                   "--loglevel=info"])

    def test_close_codes(self):
        server = Server(self, auth=False, maxconn=4)
        ill = (4002, "Media request URL is ill-formed")
        cases = [
            ("/preview/t1", [("mode", "exit")], (4002, "Error in media request"), True),
            ("/preview/t1", [("mode", "exit"), ("code", 3)], (4002, "Error in media request"), True),
            ("/preview/t1", [("mode", "crash")], (4003, "Media Producer has terminated unexpectedly"), True),
            ("/preview/t1", [("mode", "garbage")], (4005, "FFMPEG format context initialization failure"), True),
            ("/preview/t1", [("mode", "corrupt")], (4005, "Data read failure"), True),
            ("/preview/t1", [("end", "wait")], (1000, ""), True),
            ("/preview/t1/", [], ill, False),
            ("/live/t1", [], ill, False),
            ("/preview/a%2Fb", [], ill, False),
            ("/preview/t1", [("x", "-y")], ill, False),
            ("/preview/t1", [("x", "a%0Ab")], ill, False),
            ("/preview/t1", [("port", "80")], ill, False),
        ]
        for n, (path, query, expected, starts) in enumerate(cases):
            with self.subTest(path=path, query=query):
                before = server.output().count("] Starting ")
                c = run(session(server.url(path=path, query=query)))
                self.assertEqual((c.code, c.reason), expected, server.output())
                self.assertEqual(server.output().count("] Starting ") - before, 1 if starts else 0)
            # A session counts against the limit until its teardown is over.
            server.wait_log("Session ended", count=n + 1)
        self.assertIn("Failed to parse media request query", server.output())

    def test_producer_that_ends_mid_stream(self):
        # Its end closes the stream a moment before the end of the process can
        # be read, and the end of the process can be read before the last of
        # the stream (as when a child of it sends the rest): the browser gets
        # every packet, then how the process ended.
        server = Server(self, auth=False, maxconn=1)
        streaming = [("packets", 100000), ("interval", 20)]
        killed = (4003, "Media Producer has terminated unexpectedly")
        exited = (4002, "Error in media request")
        cases = [
            ("SIGKILL", streaming, signal.SIGKILL, killed, "code 9 status 1"),
            ("SIGTERM", streaming + [("termdefault", 1)], signal.SIGTERM, killed, "code 15 status 1"),
            ("exit 5 after its stream", [("packets", 6), ("code", 5)], None, exited, "code 5 status 0"),
            ("exit 0 after its stream", [("packets", 6)], None, exited, "code 0 status 0"),
            ("exit before the rest of its stream", [("packets", 8), ("interval", 30), ("detach", 2), ("code", 5)],
             None, exited, "code 5 status 0"),
        ]
        for n, (name, query, sig, expected, status) in enumerate(cases):
            with self.subTest(name):
                async def scenario():
                    c = await Client(server.url(query=query)).open()
                    if sig:
                        await c.receive(2)
                        os.kill(server.producers()[-1][0], sig)
                    return await c.receive_all()
                c = run(scenario())
                self.assertEqual((c.code, c.reason), expected, server.output())
                packets = len(c.messages) if sig else dict(query)["packets"]
                self.assertEqual(c.messages, tcfixture.expected_messages("va", packets))
                # A line at the default log level says so.
                server.wait_log("<info> [Session %d] Media Producer process exited with %s" % (n, status))
            server.wait_log("Session ended", count=n + 1)

    def test_the_producers_end_decides_in_either_order(self):
        # A producer that dies ends its stream too; the server learns of the
        # two in an order that load moves. Each case holds a thread of the
        # server still to set one order: its main thread at the start of a
        # wait for events (what is ready when it is let go comes in one
        # pass), or the reader. The producer's 4003 wins every time.
        server = Server(self, auth=False, maxconn=1)
        streaming = [("packets", 100000), ("interval", 20)]
        killed = (4003, "Media Producer has terminated unexpectedly")
        main = server.proc.pid

        def reader_gone(before):
            return lambda: tcfixture.threads(main) <= before

        def stream_end_and_death_in_one_pass(producer, before):
            # The stream's end is delivered after the process was reaped, before its error.
            held = tcfixture.HeldThread(main)
            held.at_event_wait()
            os.kill(producer, signal.SIGKILL)
            testkit.wait_for(lambda: reader_gone(before)() and tcfixture.zombie(producer), 10 * SLOW,
                             what="the reader's end and the producer's")
            held.release()

        def end_wait_over_as_the_producer_dies(producer, before):
            # The stream ended first; the producer dies as the wait for it is over.
            server.wait_log("[Session %d] Media Producer stream ended" % n)
            held = tcfixture.HeldThread(main)
            held.at_event_wait()
            os.kill(producer, signal.SIGKILL)
            testkit.wait_for(lambda: tcfixture.zombie(producer), 10 * SLOW, what="the producer's end")
            time.sleep(1.2)  # past the server's 1 s wait
            held.release()

        def read_fails_before_the_death_is_known(producer, before):
            # The producer resets its connection, then dies.
            server.wait_log("[Session %d] Media Producer stream failed: Data read failure" % n)
            held = tcfixture.HeldThread(main)
            held.at_event_wait()
            os.kill(producer, signal.SIGKILL)
            testkit.wait_for(lambda: tcfixture.zombie(producer), 10 * SLOW, what="the producer's end")
            held.release()

        def read_fails_after_the_death_is_told(producer, before):
            reader, = tcfixture.threads(main) - before
            stopped = tcfixture.HeldThread(reader)
            told = server.output().count("Media Producer process exited with code 9")
            os.kill(producer, signal.SIGKILL)
            server.wait_log("Media Producer process exited with code 9", count=told + 1)
            held = tcfixture.HeldThread(main)
            held.at_event_wait()  # the producer's end has been delivered
            stopped.release()
            testkit.wait_for(reader_gone(before), 10 * SLOW, what="the reader's failure")
            held.release()

        cases = [
            (stream_end_and_death_in_one_pass, streaming),
            (end_wait_over_as_the_producer_dies, [("packets", 2), ("end", "wait")]),
            (read_fails_before_the_death_is_known, [("packets", 4), ("interval", 20), ("end", "reset")]),
            (read_fails_after_the_death_is_told, streaming + [("reset", 1)]),
        ]
        for n, (order, query) in enumerate(cases):
            with self.subTest(order.__name__):
                async def scenario():
                    before = tcfixture.threads(main)
                    c = await Client(server.url(query=query)).open()
                    await c.receive(2)
                    await asyncio.get_running_loop().run_in_executor(None, order, server.producers()[-1][0], before)
                    return await c.receive_all()
                c = run(scenario())
                self.assertEqual((c.code, c.reason), killed, server.output())
                self.assertEqual(c.messages, tcfixture.expected_messages("va", len(c.messages)))
            server.wait_log("Session ended", count=n + 1)

    def test_producer_that_ends_before_its_stream_is_open(self):
        # Its stream waits in the connection while the reader is held: the
        # end of the process is told first, and every packet still follows.
        server = Server(self, auth=False, maxconn=1)
        main = server.proc.pid

        async def scenario():
            loop = asyncio.get_running_loop()
            # The session's reader, held from its start. A tracer is one
            # thread: every ptrace call goes through the same one.
            tracer = concurrent.futures.ThreadPoolExecutor(max_workers=1)
            self.addCleanup(tracer.shutdown)
            watched = await loop.run_in_executor(tracer, tcfixture.HeldThread.watch_threads, main)
            starting = loop.run_in_executor(tracer, watched.next_thread)
            c = Client(server.url(query=[("packets", 6)]))
            await c.open()
            reader = await starting

            def order():
                reader.at_syscall(tcfixture.ACCEPTS)
                server.wait_log("Media Producer process exited with code 0")
                held = tcfixture.HeldThread(main)
                held.at_event_wait()  # the producer's end has been delivered
                reader.release()
                held.release()
            await loop.run_in_executor(tracer, order)
            return await c.receive_all()
        c = run(scenario())
        self.assertEqual((c.code, c.reason), (4002, "Error in media request"), server.output())
        self.assertEqual(c.messages, tcfixture.expected_messages("va", 6))
        self.assertLess(server.output().index("Media Producer process exited with code 0"),
                        server.output().index("Media Producer has connected"))

    def test_producer_that_cannot_start(self):
        server = Server(self, auth=False, maxconn=1, producer=os.path.join(self.tmp, "missing"))
        c = run(session(server.url()))
        self.assertEqual((c.code, c.reason), (4002, "Failed to start Media Producer process"))
        server.wait_log("Media Producer process error 0")
        server.wait_log("Media Producer process has not been started")
        # The port came back: the next session gets it again.
        server.wait_log("Session ended")
        c = run(session(server.url()))
        self.assertEqual(c.code, 4002)

    def test_port_pool_order_and_reuse(self):
        server = Server(self, auth=False, maxconn=3)
        f = server.first
        for n in range(5):
            run(session(server.url(query=[("mode", "exit")])))
            server.wait_log("Session ended", count=n + 1)
        self.assertEqual([a[-3] for _, a in server.producers()],
                         ["--port=%d" % p for p in (f, f + 1, f + 2, f, f + 1)])
        self.assertEqual(server.released(), [f, f + 1, f + 2, f, f + 1])
        self.assertIn("[Session 4] Start session 4", server.output())

    def test_connection_limit(self):
        server = Server(self, auth=False, maxconn=2)

        async def scenario():
            held = [await Client(server.url(query=[("end", "hold"), ("packets", 1)])).open() for _ in range(2)]
            for c in held:
                await c.receive(1)
            over = await tcfixture.session(server.url())
            # One closes; once its session is gone a new one is admitted.
            await held[0].close()
            await asyncio.get_running_loop().run_in_executor(None, server.wait_log, "Session ended")
            again = await Client(server.url(query=[("end", "hold"), ("packets", 1)])).open()
            await again.receive(1)
            await again.close()
            await held[1].close()
            return over
        over = run(scenario())
        self.assertEqual((over.code, over.reason), (4001, "Connections limit exceeded"))
        self.assertEqual(len(server.producers()), 3)
        server.wait_log("Reject connection from: ::ffff:127.0.0.1. Connections limit exceeded")

    def test_browser_leaves_at_once(self):
        server = Server(self, auth=False, maxconn=1)

        async def leave(query):
            c = await Client(server.url(query=query)).open()
            await c.close()
        # The producer streaming, and a producer that never connects: both torn
        # down promptly (the reader's wait for the producer is interrupted).
        for n, query in enumerate([[("end", "hold")], [("mode", "noconnect")]]):
            start = time.monotonic()
            run(leave(query))
            server.wait_log("Session ended", count=n + 1)
            self.assertLess(time.monotonic() - start, 5 * SLOW)
            server.wait_log("Media Producer process exited with code", count=n + 1)
        self.assertEqual(server.output().count("Stop session"), 2)
        self.assertEqual(server.output().count("Close client connection"), 2)
        self.assertEqual(server.released(), [server.first, server.first])

    def test_sigterm_ends_every_session(self):
        server = Server(self, auth=False, maxconn=3)

        async def scenario():
            clients = [await Client(server.url(query=[("end", "hold"), ("packets", 2)])).open() for _ in range(3)]
            for c in clients:
                await c.receive(2)
            server.proc.signal(signal.SIGTERM)
            for c in clients:
                await c.receive_all()
            return clients
        clients = run(scenario())
        self.assertEqual([(c.code, c.reason) for c in clients], [(1000, "")] * 3)
        self.assertEqual(server.proc.wait(30 * SLOW), 0)
        self.assertIn("Stopped with status code 0", server.output())
        for pid, _ in server.producers():
            self.assertFalse(tcfixture.pid_alive(pid))

    def test_listening_addresses(self):
        everywhere = Server(self, auth=False, maxconn=1)
        self.assertIn("<info> Started at 0.0.0.0:%d" % everywhere.port, everywhere.output())
        hosts = ["127.0.0.1"] + (["[::1]"] if tcfixture.ipv6_loopback() else [])
        for n, host in enumerate(hosts):
            c = run(session(everywhere.url(host=host, query=[("mode", "exit")])))
            self.assertEqual(c.code, 4002)
            everywhere.wait_log("Session ended", count=n + 1)
        if len(hosts) == 2:
            loopback = Server(self, "-a", "127.0.0.1", auth=False, maxconn=1)
            self.assertIn("Started at 127.0.0.1:%d" % loopback.port, loopback.output())
            with self.assertRaises(OSError):
                run(session(loopback.url(host="[::1]")))


if __name__ == "__main__":
    testkit.main()
