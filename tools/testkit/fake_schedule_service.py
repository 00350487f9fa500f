#!/usr/bin/python3
"""A schedule service of our own for the tests: owns com.morvane.Schedule
on the bus given by --address and offers the interface "com.morvane.Schedule"
at "/". Every method answers one string; getSchedule, startEvent and stopEvent
answer what the test set (getSchedule: an empty events list until then).

Steered through standard input, one command a line:
    answer METHOD TEXT     what METHOD answers from now on
    delay MS               every later answer comes MS milliseconds late
    emit SIGNAL TEXT       sends reminder, started, finished, modified or changed
    quit
Each call is appended to --calls as one JSON line {"method": ..., "args": [...]}
before it is answered; "ready" is printed once the name is owned and "emitted
SIGNAL" after each emit.

Runs with Debian's Python (python3-dbus, python3-gi)."""

import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "com.morvane.Schedule"
IFACE = "com.morvane.Schedule"


class Schedule(dbus.service.Object):
    def __init__(self, bus, calls_path):
        super().__init__(bus, "/")
        self.calls_path = calls_path
        self.answers = {"getSchedule": json.dumps({"result": {"events": []}})}
        self.delay_ms = 0

    def _answer(self, method, args, ok):
        with open(self.calls_path, "a") as f:
            f.write(json.dumps({"method": method, "args": args}) + "\n")
        text = dbus.String(self.answers.get(method, ""))
        if self.delay_ms > 0:
            GLib.timeout_add(self.delay_ms, lambda: ok(text) and False)
        else:
            ok(text)

    @dbus.service.method(IFACE, in_signature="xxasi", out_signature="s", async_callbacks=("ok", "err"))
    def getSchedule(self, start, finish, status, count, ok, err):
        self._answer("getSchedule", [int(start), int(finish), [str(s) for s in status], int(count)], ok)

    @dbus.service.method(IFACE, in_signature="s", out_signature="s", async_callbacks=("ok", "err"))
    def startEvent(self, event_id, ok, err):
        self._answer("startEvent", [str(event_id)], ok)

    @dbus.service.method(IFACE, in_signature="s", out_signature="s", async_callbacks=("ok", "err"))
    def stopEvent(self, event_id, ok, err):
        self._answer("stopEvent", [str(event_id)], ok)

    @dbus.service.signal(IFACE, signature="s")
    def reminder(self, event):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def started(self, event):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def finished(self, event):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def modified(self, schedule):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def changed(self, event):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--calls", required=True)
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(options.address)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    service = Schedule(bus, options.calls)
    loop = GLib.MainLoop()

    pending = bytearray()

    def run(line):
        verb, _, rest = line.partition(" ")
        if verb == "quit":
            loop.quit()
        elif verb == "answer":
            method, _, text = rest.partition(" ")
            service.answers[method] = text
        elif verb == "delay":
            service.delay_ms = int(rest)
        elif verb == "emit":
            signal, _, text = rest.partition(" ")
            getattr(service, signal)(text)
            print("emitted", signal, flush=True)

    # Commands can come several at once: read what is there, run whole lines.
    def command(source, condition):
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            loop.quit()
            return False
        pending.extend(data)
        while b"\n" in pending:
            end = pending.index(b"\n")
            line = pending[:end].decode()
            del pending[:end + 1]
            run(line)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
