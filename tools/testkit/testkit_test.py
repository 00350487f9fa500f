"""testkit's port reservations: no two tests hold one port, a dead test's
ports come back, and a wait for a server takes only its own listener."""

import os
import socket
import subprocess
import sys
from unittest import mock

import testkit

# Holds count ports in another process (a test of the same run) until its input closes.
HOLDER = r"""
import sys, testkit
testkit.PORT_LAST = int(sys.argv[2])
first = testkit.reserve_ports(int(sys.argv[1]))
print(first, flush=True)
sys.stdin.read()
"""

LISTENER = r"""
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
time.sleep(600)
"""


class PortReservations(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        # A folder of this test's own, as every test of a run would share one.
        self.locks = self.path("locks")
        patcher = mock.patch.object(testkit, "PORT_LOCKS", self.locks)
        patcher.start()
        self.addCleanup(patcher.stop)

    def holder(self, count, kill=False):
        env = dict(os.environ, MORVANE_PORT_LOCKS=self.locks)
        p = subprocess.Popen([sys.executable, "-c", HOLDER, str(count), str(testkit.PORT_LAST)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
        self.addCleanup(p.wait)
        self.addCleanup(p.stdin.close)
        self.addCleanup(p.stdout.close)
        first = int(p.stdout.readline())
        return p, range(first, first + count)

    def test_ports_another_test_holds_are_not_handed_out(self):
        # A narrow space: the other test's ports are half of it.
        with mock.patch.object(testkit, "PORT_LAST", testkit.PORT_FIRST + 15):
            other, held = self.holder(8)
            mine = [testkit.free_port() for _ in range(8)]
            self.assertEqual(sorted(mine + list(held)), list(range(testkit.PORT_FIRST, testkit.PORT_FIRST + 16)))
            with self.assertRaises(AssertionError):
                testkit.free_port()
            # A test killed while it holds them: the kernel lets go of its locks.
            other.kill()
            other.wait()
            again = sorted(testkit.free_port() for _ in range(8))
            self.assertEqual(again, list(held))
            # Released ports leave no lock file behind.
            for p in mine + again:
                testkit.release_ports(p)
            self.assertEqual(os.listdir(self.locks), [])

    def test_a_range_is_whole_or_not_at_all(self):
        with mock.patch.object(testkit, "PORT_LAST", testkit.PORT_FIRST + 9):
            _, held = self.holder(1)
            # 10 ports, one of them held: a range of 5 fits only beside it.
            first = testkit.reserve_ports(5)
            self.assertTrue(set(range(first, first + 5)).isdisjoint(held))
            with self.assertRaises(AssertionError):
                testkit.reserve_ports(5)

    def test_a_port_in_use_outside_the_reservations_is_left_out(self):
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", testkit.PORT_FIRST + 3))
            with mock.patch.object(testkit, "PORT_LAST", testkit.PORT_FIRST + 3):
                ports = sorted(testkit.free_port() for _ in range(3))
                self.assertEqual(ports, [testkit.PORT_FIRST + n for n in range(3)])

    def test_a_wait_takes_only_the_servers_own_listener(self):
        # Another program listens on the port this test's server was given.
        with socket.socket() as other:
            other.bind(("127.0.0.1", 0))
            other.listen()
            taken = other.getsockname()[1]
            server = self.start([sys.executable, "-c", LISTENER, str(taken)])
            # It cannot listen and ends; a connection would still be answered.
            self.assertFalse(testkit.wait_listening(server, taken))
            socket.create_connection(("127.0.0.1", taken)).close()
            # It picks another port and waits for its own listener there.
            calls = iter([taken])
            real = testkit.free_port
            with mock.patch.object(testkit, "free_port", lambda kind=socket.SOCK_STREAM: next(calls, None) or real(kind)):
                port, proc = testkit.start_listening(
                    lambda port: self.start([sys.executable, "-c", LISTENER, str(port)]))
            self.assertNotEqual(port, taken)
            self.assertTrue(testkit.owns_port(proc.pid, port))
            self.assertFalse(testkit.owns_port(proc.pid, taken))


if __name__ == "__main__":
    testkit.main()
