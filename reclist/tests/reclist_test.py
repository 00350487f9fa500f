"""reclist on a recordings tree made by the test: tab and JSON output, window
and paging options, usage text, exit codes and the CGI query (run directly)."""

import json
import os
import socket
import subprocess

import testkit

RECLIST = testkit.binary("reclist/reclist")
MAX = 18446744073709551615

USAGE = (
    "Usage: %s [options] top-level dirs\n"
    "  Where options are:\n"
    "  --help        (-h)\n"
    "  --verbose     (-v)         log level\n"
    "  --format-json (-j)         output in JSON\n"
    "  --ignore-ts   (-I)         WTF\n"
    "  --uid         (-u)         uid of a anchor file skip and offset relative to\n"
    "  --offset      (-O)         offset from uid, negative for newer files\n"
    "  --maxfiles    (-n)         max number of files to print\n"
    "  --omit        (-o)         do not print dir name suffix\n"
    "  --ignore      (-i)         ignore file names matching regex (e.g \"(subset_.*)|(.*\\.tmp)\")\n"
    "  --from-ts     (-f)         from (timestamp)\n"
    "  --to-ts       (-t)         to (timestamp\n"
    "  --no-current               don't show currently recorded file\n"
)

# name: (size, mtime); start times come from the names.
FILES = {
    "VGA.1700000000.talk.mp4": (3, 1700000300),
    "VGA.1700000301.b.mp4": (0, 1700000600),      # starts 1 s after talk ends
    "VGA.1700001200.news.mp4": (7, 1700001500),   # 10 minutes later: a gap
    "VGA.1700001400.ov.mp4": (1, 1700001800),     # overlaps news
    "VGA.x.y.ts": (2, 1700000100),                # no start time in the name
}


def make_file(path, size, mtime):
    with open(path, "wb") as f:
        f.write(b"x" * size)
    os.utime(path, (mtime, mtime))


class ReclistTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        self.dir = self.path("video3")
        os.makedirs(os.path.join(self.dir, ".rec"))
        for name, (size, mtime) in FILES.items():
            make_file(os.path.join(self.dir, name), size, mtime)
        self.meta("VGA.1700001200.news.mp4", "ATTR_NAME", 'Big "News"\n')
        self.meta("VGA.1700000000.talk.mp4", "ATTR_D", "on")
        self.meta("VGA.1700000301.b.mp4", "ATTR_D", "on\n")
        for name in ("VGA.1700001400.ov.mp4", "VGA.1700000301.b.mp4"):
            open(os.path.join(self.dir, ".rec", name + ".tmp"), "w").close()
        # A marker that is not a ".tmp" file marks nothing.
        open(os.path.join(self.dir, ".rec", "VGA.1700001200.news.mp4"), "w").close()
        self.ino = {n: os.stat(os.path.join(self.dir, n)).st_ino for n in FILES}
        self.env = {"TZ": "UTC"}
        os.environ.pop("QUERY_STRING", None)

    def meta(self, name, attr, text):
        folder = os.path.join(self.dir, ".meta." + name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, attr), "w") as f:
            f.write(text)

    def reclist(self, *args, env=None):
        full = dict(self.env)
        full.update(env or {})
        return testkit.run([RECLIST] + list(args), env=full, cwd=self.tmp)

    def tab_line(self, name, shown="video3"):
        size, mtime = FILES[name]
        start = name.split(".")[1] if name.split(".")[1].isdigit() else "0"
        line = "%x\t%s/%s\t%d\t%s\t%d" % (self.ino[name], shown, name, size, start, mtime)
        if name in ("VGA.1700001400.ov.mp4", "VGA.1700000301.b.mp4"):
            line += "\tcurrent"
        return line + "\n"

    def header(self, total, position, count, first):
        if first is None:
            return "%d\t%d\t%d\t%d:%x\n" % (total, position, count, MAX, MAX)
        return "%d\t%d\t%d\t%s:%x\n" % (total, position, count, first.split(".")[1], self.ino[first])

    def test_tab_listing_newest_first(self):
        r = self.reclist("video3")
        self.assertEqual(r.returncode, 0, r.stderr)
        order = ["VGA.1700001400.ov.mp4", "VGA.1700001200.news.mp4", "VGA.1700000301.b.mp4",
                 "VGA.1700000000.talk.mp4"]
        self.assertEqual(r.stdout, self.header(4, 0, 4, order[0]) + "".join(self.tab_line(n) for n in order))

    def test_json_listing(self):
        r = self.reclist("-j", "video3")
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = (
            '{\n  "total_files":4,\n "storage_id":"video3",\n  "files":['
            '\n  {"filename":"VGA.1700001400.ov.mp4","size":1,"start":1700001400,"end":1700001800,'
            '"name":"ov_Nov14_22-36-40","current":true},'
            '\n  {"filename":"VGA.1700001200.news.mp4","size":7,"start":1700001200,"end":1700001500,'
            '"name":"Big \\"News\\"\\n"},'
            '\n  {},'
            '\n  {"filename":"VGA.1700000301.b.mp4","size":0,"start":1700000301,"end":1700000600,'
            '"name":"b_Nov14_22-18-21","current":true},'
            '\n  {"filename":"VGA.1700000000.talk.mp4","size":3,"start":1700000000,"end":1700000300,'
            '"name":"talk_Nov14_22-13-20","downloaded":true}'
            '\n  ]\n}\n')
        self.assertEqual(r.stdout, expected)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["files"][1]["name"], 'Big "News"\n')

    def test_filters(self):
        ov, news, b, talk = ("VGA.1700001400.ov.mp4", "VGA.1700001200.news.mp4", "VGA.1700000301.b.mp4",
                             "VGA.1700000000.talk.mp4")
        ts = "VGA.x.y.ts"
        cases = [
            # args, total, position, listed names
            (["--no-current"], 2, 0, [news, talk]),
            (["-I", "-i", r"\..*"], 5, 0, [ov, news, b, talk, ts]),
            (["-i", r"VGA\.\d+\.(b|ov) \.mp4  # extended pattern"], 2, 0, [news, talk]),
            (["-f", "1700000301"], 4, 0, [ov, news, b]),
            # Without a window the oldest are kept; the newer ones count as skipped.
            (["-n", "1"], 4, 3, [talk]),
            (["--uid", "1700001200:%x" % self.ino[news], "-O", "1", "-n", "2"], 4, 2, [b, talk]),
            (["--uid", "1700001200:%x" % self.ino[news], "-n", "0x1"], 4, 3, [talk]),
            # Window mode: news started before `from` but ended after it.
            (["-f", "1700001300", "-O", "-1"], 4, 2, [ov, news]),
            (["-f", "1700001300", "-t", "1700001300", "-O", "-1"], 4, 3, [news]),
            (["-f", "1700000500", "-O", "-1", "-n", "2"], 4, 1, [ov, news]),
            (["-O", "-3", "-n", "1"], 4, 0, [ov]),
            (["--uid", "1:0"], 4, 4, []),
            (["-O", "9"], 4, 4, []),
            (["-f", "1800000000"], 4, 0, []),
        ]
        for args, total, position, names in cases:
            with self.subTest(args=args):
                r = self.reclist(*(args + ["video3"]))
                self.assertEqual(r.returncode, 0, r.stderr)
                expected = self.header(total, position, len(names), names[0] if names else None)
                expected += "".join(self.tab_line(n) for n in names)
                self.assertEqual(r.stdout, expected)

    def test_window_skips_recordings_older_than_a_day_before_from(self):
        other = self.path("video4")
        os.makedirs(other)
        # Started more than a day before `from`: left out although it ended after it.
        make_file(os.path.join(other, "VGA.1600000000.old.mp4"), 1, 1700001600)
        make_file(os.path.join(other, "VGA.1699920000.day.mp4"), 5, 1700001600)
        day_ino = os.stat(os.path.join(other, "VGA.1699920000.day.mp4")).st_ino
        r = self.reclist("-f", "1700001300", "-O", "-1", "-o", "4", "video3", "video4")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines(True)
        self.assertEqual(lines[0], "6\t3\t3\t1700001400:%x\n" % self.ino["VGA.1700001400.ov.mp4"])
        self.assertEqual(lines[3], "%x\tvideo/VGA.1699920000.day.mp4\t5\t1699920000\t1700001600\n" % day_ino)
        r = self.reclist("-j", "-f", "1700001300", "-O", "-1", "video3", "video4")
        self.assertEqual(json.loads(r.stdout)["storage_id"], "video3:video4")

    def test_usage_and_exit_codes(self):
        r = self.reclist("-h")
        self.assertEqual((r.returncode, r.stdout), (0, USAGE % RECLIST))
        for args in (["-x"], ["--dbg-cgi", "1"], ["--uid", "123"], ["--uid", "12:zz"], ["--uid", "12:"],
                     ["-i", "(unclosed"], ["-n", "lots"], ["-O", "1.5"], ["-f"]):
            with self.subTest(args=args):
                r = self.reclist(*(args + ["video3"]))
                self.assertEqual((r.returncode, r.stdout), (1, ""))
        r = self.reclist(*(["video3"] * 129))
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        r = self.reclist(*(["video3"] * 128))
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("512\t0\t512\t"))
        for args in ([], ["missing"]):
            with self.subTest(args=args):
                r = self.reclist(*args)
                self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_create_test_files(self):
        target = self.path("made")
        os.makedirs(target)
        r = self.reclist("--tst-create-files", target)
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        names = os.listdir(target)
        self.assertEqual(len(names), 1000)
        for name in names:
            prefix, start, j, ext = name.split(".")
            self.assertEqual((prefix, ext), ("VGA", "avi"))
            st = os.stat(os.path.join(target, name))
            self.assertEqual((st.st_size, int(st.st_mtime)), (0, int(start) + 50))
        starts = sorted((int(n.split(".")[1]), int(n.split(".")[2])) for n in names)
        self.assertEqual([j for _, j in starts], list(range(999, -1, -1)))
        self.assertEqual(starts[-1][0] - starts[0][0], 99900)


class HostileTreeTest(testkit.TempDirTest):
    """Trees an unlucky operator or a hostile user can leave: links, FIFOs,
    folders where recordings should be, bytes that are not UTF-8."""

    def setUp(self):
        super().setUp()
        self.dir = self.path("video5")
        os.makedirs(os.path.join(self.dir, ".rec"))
        self.secret = self.path("secret")
        with open(self.secret, "w") as f:
            f.write("root:SECRET-HASH:19000")
        make_file(os.path.join(self.dir, "VGA.1700000000.plain.mp4"), 4, 1700000300)
        os.environ.pop("QUERY_STRING", None)

    def meta_folder(self, name):
        folder = os.path.join(self.dir, ".meta." + name)
        os.makedirs(folder, exist_ok=True)
        return folder

    def json_run(self, *args, timeout=20):
        """reclist -j with its raw output, which must be strict UTF-8 JSON."""
        r = subprocess.run([RECLIST, "-j"] + list(args) + [self.dir], capture_output=True, timeout=timeout,
                           env=dict(os.environ, TZ="UTC"), cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.decode("utf-8", "strict"))

    def test_attributes_are_read_only_from_regular_files(self):
        plain = "VGA.1700000000.plain.mp4"
        folder = self.meta_folder(plain)
        os.mkfifo(os.path.join(folder, "ATTR_NAME"))  # would block an open for ever
        os.mkfifo(os.path.join(folder, "ATTR_D"))
        linked = "VGA.1700000600.linked.mp4"
        make_file(os.path.join(self.dir, linked), 1, 1700000900)
        folder = self.meta_folder(linked)
        os.symlink(self.secret, os.path.join(folder, "ATTR_NAME"))
        on = self.path("on")
        with open(on, "w") as f:
            f.write("on")
        os.symlink(on, os.path.join(folder, "ATTR_D"))
        # A ".meta." link to a folder of forged attributes.
        via = "VGA.1700001200.via.mp4"
        make_file(os.path.join(self.dir, via), 1, 1700001500)
        forged = self.path("forged")
        os.makedirs(forged)
        with open(os.path.join(forged, "ATTR_NAME"), "w") as f:
            f.write("forged title")
        os.symlink(forged, os.path.join(self.dir, ".meta." + via))

        doc = self.json_run(timeout=10)
        names = {f["filename"]: f for f in doc["files"] if f}
        self.assertEqual(names[plain]["name"], "plain_Nov14_22-13-20")
        self.assertEqual(names[linked]["name"], "linked_Nov14_22-23-20")
        self.assertEqual(names[via]["name"], "via_Nov14_22-33-20")
        for f in names.values():
            self.assertNotIn("downloaded", f)

    def test_only_regular_files_are_listed_and_counted(self):
        outside = self.path("outside.mp4")
        make_file(outside, 999, 1800000000)
        os.symlink(outside, os.path.join(self.dir, "VGA.1700000600.link.mp4"))
        os.symlink("missing", os.path.join(self.dir, "VGA.1700000700.dangling.mp4"))
        os.makedirs(os.path.join(self.dir, "VGA.1700000800.folder.mp4"))
        os.mkfifo(os.path.join(self.dir, "VGA.1700000900.fifo.mp4"))
        self.meta_folder("VGA.1700000000.plain.mp4")
        ino = os.stat(os.path.join(self.dir, "VGA.1700000000.plain.mp4")).st_ino
        only = "%x\tvideo5/VGA.1700000000.plain.mp4\t4\t1700000000\t1700000300\n" % ino
        for args in ([], ["-I"], ["-f", "1700000200", "-O", "-1"]):
            with self.subTest(args=args):
                r = testkit.run([RECLIST] + args + ["video5"], cwd=self.tmp, env={"TZ": "UTC"})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "1\t0\t1\t1700000000:%x\n" % ino + only)
        doc = self.json_run("-I")
        self.assertEqual(doc["total_files"], 1)
        self.assertEqual([f["filename"] for f in doc["files"]], ["VGA.1700000000.plain.mp4"])

    def test_json_is_valid_utf8_whatever_the_names_hold(self):
        d = os.fsencode(self.dir)
        bad = b"VGA.1700000600.\xffcam\xc3.mp4"
        make_file(os.path.join(d, bad), 1, 1700000900)
        folder = os.path.join(d, b".meta." + bad)
        os.makedirs(folder)
        with open(os.path.join(folder, b"ATTR_NAME"), "wb") as f:
            f.write(b"Talk \xed\xa0\x80 \xe2\x82 end")  # a surrogate and a cut character
        # A title cut at 1023 bytes in the middle of a character.
        long_name = "VGA.1700001200.long.mp4"
        make_file(os.path.join(self.dir, long_name), 1, 1700001500)
        with open(os.path.join(self.meta_folder(long_name), "ATTR_NAME"), "wb") as f:
            f.write(b"a" * 1021 + "\u20ac".encode() + b"tail")
        doc = self.json_run()
        files = [f for f in doc["files"] if f]
        self.assertEqual(files[0]["name"], "a" * 1021)
        self.assertEqual(files[1]["filename"], "VGA.1700000600.\ufffdcam\ufffd.mp4")
        self.assertEqual(files[1]["name"], "Talk \ufffd\ufffd\ufffd \ufffd end")
        # The fallback name from the user prefix goes through the same rule.
        with open(os.path.join(folder, b"ATTR_NAME"), "wb"):
            pass
        self.assertEqual([f for f in self.json_run()["files"] if f][1]["name"],
                         "\ufffdcam\ufffd_Nov14_22-23-20")


class CgiQueryTest(testkit.TempDirTest):
    """The query path without a web server (the web server test runs it under lighttpd)."""

    def setUp(self):
        super().setUp()
        self.root = self.path("rec")
        self.dir = os.path.join(self.root, "video3")
        os.makedirs(os.path.join(self.dir, ".rec"))
        make_file(os.path.join(self.dir, "VGA.1700000000.a.mp4"), 1, 1700000300)
        make_file(os.path.join(self.dir, "VGA.1700090000.b.mp4"), 2, 1700090300)
        open(os.path.join(self.dir, ".rec", "VGA.1700090000.b.mp4.tmp"), "w").close()
        profile = self.path("default.cf")
        with open(profile, "w") as f:
            f.write("##config file, version 1\n0:0:tapenode:REC_ROOT_PATH:0:%s\n" % self.root)
        # A channel directory outside the recordings root that a crafted id must not reach.
        os.makedirs(self.path("videox"))
        make_file(self.path("videox", "VGA.1700000000.secret.mp4"), 1, 1700000300)
        self.env = {"TZ": "UTC", "CONFIG_PROFILE": profile, "FACTORY_PROFILE": self.path("none.cf")}

    def cgi(self, query, *args):
        return testkit.run([RECLIST] + list(args), env=dict(self.env, QUERY_STRING=query), cwd=self.tmp)

    def empty(self, storage=""):
        return ('Content-type: application/json\n\n{\n  "total_files":0,\n "storage_id":"%s",\n'
                '  "files":[\n  ]\n}\n' % storage)

    def test_query_lists_channel_in_window(self):
        r = self.cgi("from=1700090100&to=1700099999&channelid=3")
        self.assertEqual(r.returncode, 0, r.stderr)
        head, body = r.stdout.split("\n\n", 1)
        self.assertEqual(head, "Content-type: application/json")
        doc = json.loads(body)
        self.assertEqual(doc["storage_id"], self.dir)
        self.assertEqual([f["filename"] for f in doc["files"]], ["VGA.1700090000.b.mp4"])
        self.assertTrue(doc["files"][0]["current"])
        self.assertEqual(doc["total_files"], 2)
        # Within a day before `from` and still running past it.
        r = self.cgi("from=1700000200&channelid=%33")
        self.assertEqual([f["filename"] for f in json.loads(r.stdout.split("\n\n", 1)[1])["files"] if f],
                         ["VGA.1700090000.b.mp4", "VGA.1700000000.a.mp4"])

    def test_arguments_are_ignored(self):
        expected = self.cgi("channelid=3").stdout
        self.assertIn("VGA.1700090000.b.mp4", expected)
        for args in (["--help"], ["-x"], ["-n", "0", self.path("videox")], ["--tst-create-files", self.tmp]):
            with self.subTest(args=args):
                r = self.cgi("channelid=3", *args)
                self.assertEqual((r.returncode, r.stdout), (0, expected))

    def test_query_numbers_are_decimal(self):
        # 01700000400 read as octal would be far before both recordings.
        r = self.cgi("from=01700000400&channelid=3")
        doc = json.loads(r.stdout.split("\n\n", 1)[1])
        self.assertEqual([f["filename"] for f in doc["files"] if f], ["VGA.1700090000.b.mp4"])
        for query in ("from=5%00abc&channelid=3", "to=1700090000%00&channelid=3", "from=0x10&channelid=3",
                      "from=+5&channelid=3", "from=%205&channelid=3"):
            with self.subTest(query=query):
                r = self.cgi(query)
                self.assertEqual((r.returncode, r.stdout), (0, self.empty()))

    def test_bad_channel_ids_give_the_empty_answer(self):
        for query in ("channelid=x", "channelid=../videox", "channelid=3/..", "channelid=%2e%2e",
                      "channelid=3%00", "channelid=", "channelid=" + "1" * 64, "from=1", "",
                      "channelid=3&from=abc", "channelid=-3", "channelid=+3"):
            with self.subTest(query=query):
                r = self.cgi(query)
                self.assertEqual((r.returncode, r.stdout), (0, self.empty()))
        r = self.cgi("channelid=" + "9" * 63)
        self.assertEqual((r.returncode, r.stdout), (0, self.empty(self.root + "/video" + "9" * 63)))


class LogTest(testkit.TempDirTest):
    """Error messages, caught on a private /dev/log in a private mount namespace."""

    def setUp(self):
        super().setUp()
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs a private mount namespace for /dev/log")
        self.dev = self.path("dev")
        os.makedirs(self.dev)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(self.dev, "log"))
        self.sock.setblocking(False)
        os.makedirs(self.path("video3"))

    def tearDown(self):
        self.sock.close()
        super().tearDown()

    def messages(self, *args):
        argv = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /dev && exec "$@"', self.dev, RECLIST] + list(args)
        r = testkit.run(argv, cwd=self.tmp, env={"TZ": "UTC"})
        lines = []
        while True:
            try:
                lines.append(self.sock.recv(65536).decode("utf-8", "replace").split(": ", 1)[1])
            except BlockingIOError:
                return r.returncode, lines

    def test_error_messages(self):
        cases = [
            (["--uid", "123", "video3"], 1, ["invalid uid ts 123"]),
            (["--uid", "12:zz", "video3"], 1, ["invalid uid ino 12:zz"]),
            (["-i", "(unclosed", "video3"], 1, ['error in regex "(unclosed": missing )']),
            (["--dbg-cgi", "x", "video3"], 1, ["getopt returned character code 0x63."]),
            (["video3"] * 129, 1, ["number of directories exceeds max (128)"]),
            ([], 0, ["no directories specified"]),
            (["-v", "5", "video3"], 0, ["no files found"]),
        ]
        for args, status, expected in cases:
            with self.subTest(args=args[:3]):
                self.assertEqual(self.messages(*args), (status, expected))


if __name__ == "__main__":
    testkit.main()
