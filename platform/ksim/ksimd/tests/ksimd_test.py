"""ksimd through tools/ksim-run, as programs and shell tools see it: the
simulated cards' nodes and class folders in a namespace of ksim-run's own,
ioctls whose records carry user pointers, the caller's identity and
capabilities in the driver, the descriptor's status flags, concurrent client
threads, interrupted and killed clients, pinned pages, and the daemon's end
with the command.

The daemon under test is ksimd_probe: ksimd with a probe device beside the
capture-card module, whose calls report what reached the driver."""

import os
import re
import signal
import subprocess
import time
import unittest

import testkit

KSIM_RUN = os.path.join(testkit.SOURCE, "tools", "ksim-run")
PROBE_DAEMON = testkit.binary("platform/ksim/ksimd/ksimd_probe")
CLIENT = testkit.binary("platform/ksim/ksimd/ksimd_client")
STATX_CHECK = testkit.binary("platform/ksim/ksimd/ksimd_statx_check")
ALSA_CLIENT = testkit.binary("driver/merlin/merlin_alsa_client")
PROBE_ATTRS = "/sys/class/ksimdprobe/ksimdprobe0"


class KsimRun(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        why = testkit.ksim_run_unusable()
        if why:
            self.skipTest(why)

    def ksim_run(self, command, cards=("test",), timeout=120, env=None, check_clean=True, input=None, options=()):
        argv = [KSIM_RUN] + list(options)
        for card in cards:
            argv += ["--card", card]
        full_env = {"KSIMD": PROBE_DAEMON}
        full_env.update(env or {})
        r = testkit.run(argv + ["--"] + list(command), env=full_env, timeout=timeout, input=input)
        if check_clean:
            # The driver ran without faults and left nothing behind.
            self.assertNotIn("ksim reported", r.stderr)
            self.assertNotIn("left behind", r.stderr)
            self.assertNotIn("still allocated", r.stderr)
        return r

    def sh(self, script, **kw):
        return self.ksim_run(["sh", "-c", script], **kw)

    def client(self, *checks, prefix=(), **kw):
        r = self.ksim_run(list(prefix) + [CLIENT] + list(checks), **kw)
        for check in checks:
            if check not in ("admin", "wait"):
                self.assertIn("%s: ok" % check, r.stdout, r.stdout + r.stderr)
        return r

    @staticmethod
    def fields(output, line_start):
        for line in output.splitlines():
            if line.startswith(line_start):
                return dict(kv.split("=") for kv in line[len(line_start):].split())
        raise AssertionError("no line %r in:\n%s" % (line_start, output))


class Wrapper(KsimRun):
    def test_list_names_every_card_on_a_line(self):
        r = testkit.run([KSIM_RUN, "--list"], env={"KSIMD": PROBE_DAEMON})
        self.assertEqual(0, r.returncode, r.stderr)
        lines = r.stdout.splitlines()
        self.assertTrue(lines)
        names = [line.split()[0] for line in lines]
        self.assertIn("test", names)
        self.assertTrue(all(len(line.split(None, 1)) == 2 for line in lines), r.stdout)

    def test_the_commands_exit_status_is_ksim_runs(self):
        cases = [
            (["true"], 0, ""),
            (["sh", "-c", "exit 7"], 7, ""),
            (["sh", "-c", "kill -KILL $$"], 128 + signal.SIGKILL, ""),
            (["/nonexistent/command"], 127, "cannot run /nonexistent/command"),
        ]
        for command, status, message in cases:
            with self.subTest(command=command):
                r = self.ksim_run(command)
                self.assertEqual(status, r.returncode, r.stderr)
                self.assertIn(message, r.stderr)

    def test_clear_errors(self):
        env = dict(os.environ, KSIMD=PROBE_DAEMON)
        cases = [
            ([KSIM_RUN, "--card", "nosuchcard", "--", "true"], 2, 'no card is named "nosuchcard"'),
            ([KSIM_RUN, "--card", "test"], 2, "usage"),
            ([KSIM_RUN, "--frobnicate", "--", "true"], 2, "unknown option --frobnicate"),
            (["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", KSIM_RUN, "--", "true"], 1,
             "needs root"),
        ]
        for argv, status, message in cases:
            with self.subTest(argv=argv):
                r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(status, r.returncode, r.stderr)
                self.assertIn(message, r.stderr)


class Namespace(KsimRun):
    def test_nodes_and_class_are_seen_only_inside(self):
        self.assertFalse(os.path.exists("/sys/class/merlin"))
        self.assertFalse(os.path.exists("/dev/kestrel8"))
        # The command waits on its input while the outside is looked at.
        p = self.start([KSIM_RUN, "--card", "test", "--", "sh", "-c", "ls /dev/kestrel8 && echo inside && read x"],
                       env={"KSIMD": PROBE_DAEMON}, stdin=subprocess.PIPE)
        p.wait_output("inside", timeout=60)
        self.assertFalse(os.path.exists("/sys/class/merlin"))
        self.assertFalse(os.path.exists("/dev/kestrel8"))
        # Reached from outside through the daemon's root, the files refuse.
        for path in ("/dev/ksimdprobe0", PROBE_ATTRS + "/value"):
            with self.subTest(path=path):
                with self.assertRaises(PermissionError):
                    open("/proc/%d/root%s" % (p.pid, path), "rb").close()
        p.p.stdin.write(b"go\n")
        p.p.stdin.close()
        self.assertEqual(0, p.wait(60), p.output())

    def test_the_real_entries_stay(self):
        r = self.sh("echo x > /dev/null && head -c 4 /dev/zero | wc -c && test -d /dev/shm && "
                    "ls /sys/class/net | grep -qx lo && echo fine")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["4", "fine"], r.stdout.split())

    def test_class_folders_list_the_nodes_with_their_attributes(self):
        # Two cards: every node in /sys/class/merlin has its file in /dev and
        # its attributes, each readable.
        r = self.sh('for d in /sys/class/merlin/*; do n=${d##*/}; echo "node $n $(stat -c %F:%a /dev/$n)"; '
                    'for a in "$d"/*; do [ -f "$a" ] && echo "attr $n ${a##*/} $(head -n1 "$a")"; done; done',
                    cards=("test", "test"))
        self.assertEqual(0, r.returncode, r.stderr)
        nodes = re.findall(r"^node (\S+) (.+)$", r.stdout, re.M)
        names = sorted(n for n, _ in nodes)
        self.assertEqual(2, len([n for n in names if n.startswith("kestrel")]), r.stdout)
        self.assertEqual(2, len([n for n in names if n.startswith("morvaneboard")]), r.stdout)
        self.assertEqual(2, len([n for n in names if n.startswith("morvaneaudio")]), r.stdout)
        self.assertTrue(all(kind == "regular empty file:660" for _, kind in nodes), r.stdout)
        devs = re.findall(r"^attr (\S+) dev (\d+):(\d+)$", r.stdout, re.M)
        self.assertEqual(names, sorted(n for n, _, _ in devs), r.stdout)
        self.assertEqual(len(names), len({minor for _, _, minor in devs}), "one minor each")

    def test_the_placeholder_card_has_one_video_grabber_and_its_board(self):
        r = self.sh("ls /sys/class/merlin; cat /sys/class/merlin/kestrel8/capabilities", cards=("placeholder",))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["kestrel8", "morvaneboard1", "0x00008112"], r.stdout.split())

    def test_attributes_read_and_write_as_in_sysfs(self):
        a = PROBE_ATTRS
        r = self.sh("set -e; cat {a}/value; echo 42 > {a}/value; cat {a}/value; echo 9 > {a}/secret; cat {a}/value; "
                    "ls {a}/stats; cat {a}/stats/opens; "
                    "cat {a}/secret 2>/dev/null || echo no-read; (echo 1 > {a}/whoami) 2>/dev/null || echo no-write; "
                    "(echo x > {a}/value) 2>/dev/null || echo refused; "
                    "ls {a}/nothing 2>/dev/null || echo absent".format(a=a))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["7", "42", "9", "opens", "0", "no-read", "no-write", "refused", "absent"], r.stdout.split())


class Calls(KsimRun):
    def test_records_with_user_pointers_reads_writes_and_the_merlin_nodes(self):
        self.client("xfer", "rw", "attrs", "pin", "merlin")

    def test_the_driver_sees_the_descriptors_flags_as_fcntl_left_them(self):
        self.client("flags", "miss", "reused-pid", "other-device", env={"DIR": self.path()})

    def test_every_file_answers_poll_so_poll_stays_on_for_the_pcm(self):
        # One ENOSYS would turn poll off for the whole mount: the PCM polled
        # after a node without poll and an attribute still sleeps until a
        # period is there.
        r = self.ksim_run(["sh", "-c", '"$CLIENT" ready && "$ALSA" hw:0 poll'],
                          env={"CLIENT": CLIENT, "ALSA": ALSA_CLIENT})
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertIn("ready: ok", r.stdout)
        self.assertIn("poll: ok", r.stdout)

    def test_a_descriptors_target_is_looked_at_in_the_cache(self):
        # The kernel's FUSE answers statx(AT_STATX_DONT_SYNC) without a
        # getattr, so looking at a caller's descriptors never waits on the
        # daemon itself (or on another FUSE server).
        r = testkit.run([STATX_CHECK], timeout=60)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertIn("dont-sync: ok", r.stdout)

    def test_the_driver_sees_the_calling_thread(self):
        # The client checks a second thread itself.
        r = self.client("identity", prefix=["setpriv", "--regid=1234", "--clear-groups", "--"])
        driver = self.fields(r.stdout, "identity: driver ")
        caller = self.fields(r.stdout, "identity: self ")
        self.assertEqual("1", driver.pop("admin"))
        self.assertEqual(caller, driver)
        self.assertEqual("1234", driver["gid"])

    def test_capabilities_and_user_ids_are_the_callers(self):
        drop = ["setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin", "--"]
        as_user = ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--"]
        cases = [
            ((), "0", "1", "0"),
            (drop, "EPERM", "0", "0"),
            (as_user, "EPERM", "0", "1000"),
        ]
        for prefix, admin, seen_admin, uid in cases:
            with self.subTest(prefix=prefix):
                r = self.client("admin", "identity", prefix=prefix)
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
                self.assertIn("admin: %s" % admin, r.stdout)
                seen = self.fields(r.stdout, "identity: driver ")
                self.assertEqual((seen_admin, uid, uid), (seen["admin"], seen["uid"], seen["euid"]))
        # The nodes keep their modes: 0660 root, closed to other users.
        self.client("merlin-denied", prefix=as_user)

    def test_two_threads_are_served_at_once(self):
        self.client("threads")

    def test_an_interrupted_call_ends_with_eintr(self):
        self.client("eintr")

    def test_a_killed_client_leaves_the_daemon_and_cards_usable(self):
        self.client("kill", "merlin", "identity")

    def test_clients_killed_at_their_open_leave_nothing_behind(self):
        # The daemon's end is part of it: a handle it lost is a leak there.
        r = self.client("kill-open")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertNotIn("LeakSanitizer", r.stderr)


class Ending(KsimRun):
    def command_pid(self, daemon_pid, command="sleep", timeout=60):
        # The command is the daemon's child once ksim-run has exec'd it; before
        # that the script's own children (a command substitution) are seen.
        def comm(pid):
            with open("/proc/%d/comm" % pid) as f:
                return f.read().strip()

        def child():
            try:
                if comm(daemon_pid) != "ksimd_probe":
                    return None
                with open("/proc/%d/task/%d/children" % (daemon_pid, daemon_pid)) as f:
                    pids = [int(c) for c in f.read().split()]
                return next((c for c in pids if comm(c) == command), None)
            except (FileNotFoundError, ProcessLookupError):
                return None
        return testkit.wait_for(child, timeout, what="the command to start")

    def test_the_daemon_ends_when_the_command_is_killed(self):
        p = self.start([KSIM_RUN, "--card", "test", "--", "sleep", "600"], env={"KSIMD": PROBE_DAEMON})
        os.kill(self.command_pid(p.pid), signal.SIGKILL)
        self.assertEqual(128 + signal.SIGKILL, p.wait(60), p.output())

    def test_a_signal_to_ksim_run_goes_to_the_command(self):
        p = self.start([KSIM_RUN, "--card", "test", "--", "sleep", "600"], env={"KSIMD": PROBE_DAEMON})
        self.command_pid(p.pid)
        p.signal(signal.SIGTERM)
        self.assertEqual(128 + signal.SIGTERM, p.wait(60), p.output())

    def test_processes_the_command_leaves_running_are_stopped(self):
        # One ends at SIGTERM, one ignores it and gets SIGKILL.
        cases = [("sleep 600", "1 process"), ("trap '' TERM; exec sleep 600", "1 process")]
        for body, message in cases:
            with self.subTest(body=body):
                pidfile = self.path("left.pid")
                r = self.sh("(%s) >/dev/null 2>&1 & echo $! > %s" % (body, pidfile), timeout=60)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertIn("stopping %s the command left running" % message, r.stderr)
                with open(pidfile) as f:
                    pid = int(f.read())
                self.assertFalse(os.path.exists("/proc/%d" % pid), "pid %d still runs" % pid)

    def test_a_call_left_waiting_in_the_driver_does_not_keep_the_daemon(self):
        # A client outlives the command, waiting in the driver with its file
        # open: the daemon ends its call and releases the file.
        pidfile = self.path("waiter.pid")
        r = self.sh("%s wait >/dev/null 2>&1 & echo $! > %s; %s await-waiter" % (CLIENT, pidfile, CLIENT),
                    timeout=60)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        with open(pidfile) as f:
            pid = int(f.read())

        def ended():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True
        try:
            testkit.wait_for(ended, 30, what="the waiting client to end")
        finally:
            if not ended():
                os.kill(pid, signal.SIGKILL)


class Control(KsimRun):
    """The control socket (a testing aid); the Gen2 cards' commands are
    shown end to end by driver/merlin/tests/gen2_mode_change_test.py."""

    SEND = ("import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX)\n"
            "s.connect(sys.argv[1])\n"
            "f = s.makefile('rw')\n"
            "for c in sys.argv[2:]:\n"
            "    f.write(c + '\\n'); f.flush(); print(f.readline().strip())\n")

    def test_the_socket_is_the_owners_answers_each_line_and_goes_with_the_command(self):
        sock = self.path("control")
        answers = [
            ("unplug test 0", "error: the card test takes no commands"),
            ("unplug nosuchcard 0", "error: no card nosuchcard is plugged"),
            ("unplug", "error: a command is VERB CARD [ARG]..."),
            ("unplug hdmi hdmi-c", "error: no input hdmi-c"),
            ("plug hdmi hdmi-a 1x1p1", "error: no input hdmi-a taking 1x1p1"),
            ("plug hdmi hdmi-a", 'error: takes "unplug INPUT" and "plug INPUT MODE"'),
            ("unplug hdmi hdmi-a", "ok"),
            ("plug hdmi hdmi-a 1280x720p50", "ok"),
        ]
        script = 'stat -c "%a %F" "$1"; python3 -c "$SEND" "$@"'
        r = self.ksim_run(["sh", "-c", script, "sh", sock] + [c for c, _ in answers], cards=("test", "hdmi"),
                          options=["--control", sock], env={"SEND": self.SEND})
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertEqual(["600 socket"] + [a for _, a in answers], r.stdout.splitlines(), r.stderr)
        self.assertIn("control: unplug test 0: error", r.stderr)
        self.assertFalse(os.path.exists(sock), "removed at the end")

    def test_a_path_that_exists_is_refused_and_left_alone(self):
        taken = self.path("taken")
        with open(taken, "w") as f:
            f.write("mine\n")
        dangling = self.path("dangling")
        os.symlink(self.path("nowhere"), dangling)
        for path in (taken, dangling):
            with self.subTest(path=path):
                r = self.ksim_run(["sh", "-c", "echo ran"], options=["--control", path])
                self.assertEqual(1, r.returncode, r.stderr)
                self.assertNotIn("ran", r.stdout)
                self.assertIn("cannot make %s" % path, r.stderr)
        with open(taken) as f:
            self.assertEqual("mine\n", f.read())
        self.assertFalse(os.path.lexists(self.path("nowhere")), "not made through the link")
        self.assertTrue(os.path.islink(dangling))

if __name__ == "__main__":
    testkit.main()
