"""A private D-Bus daemon standing for the system bus and the fake schedule
service on it, for tests of programs that use the schedule service. Point a
program at the bus with env() (DBUS_SYSTEM_BUS_ADDRESS)."""

import json
import os
import subprocess

import testkit

DBUS_DAEMON = "/usr/bin/dbus-daemon"
# Debian's interpreter: python3-dbus and python3-gi are installed for it.
SYSTEM_PYTHON = "/usr/bin/python3"
SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_schedule_service.py")


class PrivateBus:
    """dbus-daemon on a socket in `folder`, with the session bus's open policy."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        self.p = subprocess.Popen([DBUS_DAEMON, "--session", "--nofork", "--nopidfile", "--nosyslog",
                                   "--address=" + self.address, "--print-address=1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  start_new_session=True)
        # The address is printed once the daemon listens.
        self.p.stdout.readline()

    def env(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address}

    def close(self):
        if self.p.poll() is None:
            self.p.terminate()
            self.p.wait(10)
        self.p.stdout.close()


class FakeSchedule:
    """The fake schedule service on `bus`, steered through its standard input."""

    def __init__(self, bus, folder):
        self.calls_path = os.path.join(folder, "schedule-calls.jsonl")
        self.proc = testkit.Proc([SYSTEM_PYTHON, SERVICE, "--address", bus.address, "--calls", self.calls_path],
                                 stdin=subprocess.PIPE)
        self.proc.wait_output("ready", timeout=20)

    def _send(self, line):
        self.proc.p.stdin.write((line + "\n").encode())
        self.proc.p.stdin.flush()

    def answer(self, method, text):
        self._send("answer %s %s" % (method, text))

    def delay(self, ms):
        self._send("delay %d" % ms)

    def emit(self, signal, text):
        count = self.proc.output().count("emitted %s\n" % signal)
        self._send("emit %s %s" % (signal, text))
        testkit.wait_for(lambda: self.proc.output().count("emitted %s\n" % signal) > count,
                         what="%s emitted" % signal)

    def calls(self, method=None):
        try:
            with open(self.calls_path) as f:
                calls = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [c for c in calls if method is None or c["method"] == method]

    def close(self):
        if self.proc.running():
            self._send("quit")
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        self.proc.close()
