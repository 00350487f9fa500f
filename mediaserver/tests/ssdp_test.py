"""SSDP announcements caught by a multicast listener of the client
namespace: byebye and alive at start, the periodic alive (the clocks moved
by libfaketime), byebye at SIGTERM with the stop's log lines, and two
interfaces, each announced and answered with its own LOCATION."""

import os
import signal
import time
import unittest

import netns
import testkit
from device_fixtures import (TARGETS, Device, MulticastListener, alive_text, byebye_text, collect, msearch_text,
                             reply_text, search_socket, server_lines)

BYEBYES = [byebye_text(*t) for t in TARGETS] * 2


def alives(location):
    return [alive_text(location, *t) for t in TARGETS] * 2


@unittest.skipUnless(netns.available(), "no network namespaces here (needs root)")
class Announcements(testkit.TempDirTest):
    def network(self, links=1):
        net = netns.Network(links=links)
        self.addCleanup(net.close)
        listener = MulticastListener(net, links)
        self.addCleanup(listener.close)
        return net, listener

    def test_start_and_sigterm(self):
        net, listener = self.network()
        dev = Device(self, net, self.tmp, archive=self.path("a.list"), level="6")
        at_start = listener.wait_count(20)
        self.assertEqual(at_start, BYEBYES + alives(dev.location()))
        self.assertEqual(dev.proc.stop(signal.SIGTERM), 0)
        self.assertEqual(listener.wait_count(30)[20:], BYEBYES)
        self.assertFalse(os.path.exists(os.path.join(dev.runtime, "server.port")))
        self.assertTrue(dev.output().endswith("Application: UPnP media server stopped (SIGTERM)\n"
                                              "Server: destroy content directories:\n"
                                              "Thread mutex destroy (server)\n"
                                              "Release configs.\n"
                                              "Exit\n"), dev.output())

    @testkit.needs_faketime
    def test_periodic_alive(self):
        net, listener = self.network()
        clock = testkit.FakeWallClock(self)
        env = dict(clock.env(), FAKETIME_DONT_FAKE_MONOTONIC="0")  # the device's timers run on the monotonic clock
        dev = Device(self, net, self.tmp, archive=self.path("a.list"), level="6", env=env)
        listener.wait_count(20)

        def after(offset, expected):
            clock.set("+%d" % offset)
            dev.request("GET", "/nothing")  # the loop wakes and reads the clock
            listener.wait_count(expected)
            time.sleep(0.3)  # and nothing more comes
            return listener.notifies()

        self.assertEqual(len(after(900, 20)), 20, "nothing before 905 seconds")
        self.assertEqual(after(906, 30)[20:], alives(dev.location()))
        self.assertEqual(len(after(1500, 30)), 30, "then every 603 seconds")
        self.assertEqual(after(1510, 40)[30:], alives(dev.location()))

    def test_two_interfaces(self):
        net, listener = self.network(links=2)
        dev = Device(self, net, self.tmp, archive=self.path("a.list"), level="6",
                     server=server_lines(interfaces=("veth0", "veth1")))
        first, second = dev.location(0), dev.location(1)
        self.assertEqual(listener.wait_count(40), BYEBYES * 2 + alives(first) + alives(second))
        asker = search_socket(net, net.client_address())
        try:
            asker.sendto(msearch_text("ssdp:all", mx=1), ("239.255.255.250", 1900))
            got = [text for _, text in collect([asker], 3.0, until=10)[asker]]
        finally:
            asker.close()
        self.assertEqual(got, [reply_text(dev, *t, link=0) for t in TARGETS] +
                         [reply_text(dev, *t, link=1) for t in TARGETS])


if __name__ == "__main__":
    testkit.main()
