"""Browse and Search over a recordings tree made with ffmpeg and a live-stream
list: ids and parents, the age containers, the one-channel view, paging,
sorting, Filter and criteria, written as DIDL-Lite that xmllint and GUPnP-AV
accept, with the exact titles, dates, sizes, durations and URLs."""

import html
import os
import time
import unittest
import xml.etree.ElementTree as ET

import testkit
from cd_fixtures import (SERVER_IP, CdQuery, add_recording, gupnp_available, gupnp_parse, make_sample,
                         recording_name, write_lines, xmllint_ok)

CHANNEL = 328  # the first channel's root
TODAY, WEEK, MONTH, OLDER = CHANNEL + 1, CHANNEL + 2, CHANNEL + 3, CHANNEL + 4
PROTOCOL = ("http-get:*:%s:DLNA.ORG_PN=%s;DLNA.ORG_OP=00;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000")
DEFAULT_PROTOCOL = PROTOCOL % ("video/mpeg", "MPEG_TS_HD_NA")
NO_PROFILE_PROTOCOL = "http-get:*:%s:DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"
HEADER = ('<DIDL-Lite xmlns:dc="http://purl.org/dc/elements/1.1/" '
          'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" '
          'xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
          'xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/">')
DIDL_NS = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"}
URL_TEMPLATE = "http://[ip]/cgi?ch=1&file=[fname]"
SPECIAL_TITLE = "Q&A <live> \"quoted\" 'single'"


def stamp(seconds):
    return time.strftime("%b%d_%H-%M-%S", time.gmtime(seconds))


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))


GUPNP = gupnp_available()


def parsed(test, *results):
    """GUPnP-AV's view of the documents; every one also passes xmllint."""
    for r in results:
        test.assertIsNone(xmllint_ok(r.didl), r.didl)
    if not GUPNP:
        test.skipTest("GUPnP-AV introspection data not installed")
    docs = gupnp_parse([r.didl for r in results])
    for d, r in zip(docs, results):
        test.assertIsInstance(d, list, "GUPnP-AV refused %s: %s" % (r.didl, d))
    return docs if len(docs) > 1 else docs[0]


class Tree(unittest.TestCase):
    """One archive channel and the live streams, both under the top root;
    the tests only read, so they share one tree and one cd_query."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = testkit.tempfile.mkdtemp(prefix="morvane-content-")
        try:
            cls.build()
        except BaseException:
            testkit.shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        code, output = cls.q.close(), cls.q.output()
        testkit.shutil.rmtree(cls.tmp, ignore_errors=True)
        if code != 0:
            raise AssertionError("cd_query ended with %d:\n%s" % (code, output))

    @classmethod
    def path(cls, *parts):
        return os.path.join(cls.tmp, *parts)

    @classmethod
    def build(cls):
        cls.sample = make_sample(cls.tmp)
        cls.size = os.path.getsize(cls.sample)
        now = int(time.time())
        cls.ch1 = cls.path("rec", "ch1")
        s = cls.starts = {
            "today": now - 7200, "week": now - 3 * 86400, "month": now - 10 * 86400,
            "special": now - 40 * 86400, "old": 1700000000, "recording": now - 60,
        }
        cls.names = {
            "today": recording_name(s["today"], "lecture"),
            "week": recording_name(s["week"], "talk", "mp4"),
            "month": recording_name(s["month"], "news"),
            "alpha": recording_name(s["month"], "alpha"),
            "special": recording_name(s["special"], "x"),
            "old": recording_name(s["old"], "lecture"),
            "recording": recording_name(s["recording"], "live"),
            "odd": "odd.ts",
        }
        n = cls.names
        add = lambda key, **kw: add_recording(cls.sample, cls.ch1, n[key], **kw)
        add("today", mtime=s["today"] + 3725)
        add("week", title="Board meeting")
        add("month", title="", mtime=s["month"] + 59)
        add("alpha", mtime=s["month"] + 59)
        add("special", title=SPECIAL_TITLE)
        add("old", mtime=s["old"] + 60)
        add("recording", recording=True)
        add("odd")
        # Never listed: attribute data, a name no mask takes, a link, a FIFO, a folder.
        add_recording(cls.sample, cls.ch1, ".meta.trap.ts")
        add_recording(cls.sample, cls.ch1, "notes.txt")
        os.symlink(cls.sample, os.path.join(cls.ch1, recording_name(5, "link")))
        os.mkfifo(os.path.join(cls.ch1, recording_name(6, "fifo")))
        os.mkdir(os.path.join(cls.ch1, recording_name(7, "folder")))

        cls.archive = cls.path("conf", "archive.list")
        os.makedirs(cls.path("conf"))
        write_lines(cls.archive, ["# channel, folder, masks, url",
                                  "Lectures, %s, *.ts + *.mp4, %s" % (cls.ch1, URL_TEMPLATE)])
        cls.live = cls.path("conf", "live.list")
        write_lines(cls.live, ["Camera 1, http://[ip]:8080/live/[ip]/1.ts",
                               "Camera 2, rtsp://[ip]/2, 1920, 1080, 8000000, 48000, 2, Morvane, video/mp2t,"
                               " MPEG_TS_HD_EU",
                               "Stage Hall, http://[ip]/3?a=1&b=2"])
        cls.q = CdQuery(cls.tmp, livestream=cls.live, archive=cls.archive)

    def url(self, key):
        return "http://%s/cgi?ch=1&file=%s" % (SERVER_IP, self.names[key])

    def parsed(self, *results):
        return parsed(self, *results)

    def titles(self, result):
        return [o["title"] for o in self.parsed(result)]

    def test_top_root_and_its_alias(self):
        for object_id in (0, 1):
            r = self.q.browse(object_id)
            self.assertEqual((r.code, r.returned, r.total), (0, 2, 2))
            self.assertEqual(r.didl, HEADER +
                             '<container id="100" parentID="0" restricted="1" childCount="3"><dc:title>Live'
                             '</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>'
                             '<container id="200" parentID="0" restricted="1" childCount="4"><dc:title>Archive'
                             '</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>'
                             '</DIDL-Lite>')
        meta = self.parsed(self.q.browse(0, "browsemetadata"))
        self.assertEqual([(o["id"], o["parent_id"], o["title"], o["child_count"]) for o in meta],
                         [("0", "-1", "root", 2)])

    def test_one_channel_shows_its_age_containers_under_the_archive_root(self):
        r = self.q.browse(200)
        got = [(o["kind"], o["id"], o["parent_id"], o["title"], o["child_count"]) for o in self.parsed(r)]
        self.assertEqual(got, [("container", str(TODAY), "200", "Today", 1),
                               ("container", str(WEEK), "200", "This week", 1),
                               ("container", str(MONTH), "200", "This month", 2),
                               ("container", str(OLDER), "200", "Older", 3)])
        self.assertEqual(self.q.browse(CHANNEL).code, 701, "the channel root itself is not shown")
        # Asking again rebuilds the same view (the containers were lent, not copied).
        self.assertEqual(self.q.browse(200).didl, r.didl)

    def test_item_values(self):
        s, n = self.starts, self.names
        today = self.q.browse(TODAY)
        (item,) = self.parsed(today)
        item_id = int(item["id"])
        self.assertTrue(CHANNEL + 11 <= item_id < CHANNEL + 11 + 7, item_id)
        self.assertEqual(today.didl, HEADER +
                         '<item id="%d" parentID="%d" restricted="1"><dc:title>lecture_%s</dc:title>'
                         '<upnp:class>object.item.videoItem</upnp:class><dc:date>%s</dc:date>'
                         '<res size="%d" duration="1:02:05" protocolInfo="%s">%s</res></item></DIDL-Lite>'
                         % (item_id, TODAY, stamp(s["today"]), iso(s["today"]), self.size, DEFAULT_PROTOCOL,
                            html.escape(self.url("today"), quote=False)))
        self.assertEqual(item["res"][0]["uri"], self.url("today"))
        self.assertEqual(item["res"][0]["duration"], 3725)

        week, month, older = self.parsed(self.q.browse(WEEK), self.q.browse(MONTH, sort="+dc:title"),
                                         self.q.browse(OLDER, sort="+dc:title"))
        self.assertEqual([o["title"] for o in week], ["Board meeting"])
        self.assertEqual(week[0]["res"][0]["uri"], self.url("week"))
        self.assertEqual([(o["title"], o["res"][0]["duration"]) for o in month],
                         [("alpha_" + stamp(s["month"]), 59), ("news_" + stamp(s["month"]), 59)],
                         "an empty ATTR_NAME falls back to the made title")
        self.assertEqual([o["title"] for o in older], [SPECIAL_TITLE, "lecture_Nov14_22-13-20", "odd.ts"])
        special, lecture, odd = older
        self.assertEqual((lecture["date"], lecture["res"][0]["duration"]), (iso(1700000000), 60))
        self.assertEqual(odd["date"], None, "a name of fewer than four parts has no date")
        self.assertEqual((odd["res"][0]["size"], odd["res"][0]["duration"]), (-1, -1))
        for o in month + older:
            self.assertEqual((o["res"][0]["mime"], o["res"][0]["profile"]), ("video/mpeg", "MPEG_TS_HD_NA"))
        self.assertEqual((week[0]["res"][0]["mime"], week[0]["res"][0]["profile"]), ("video/mp4", None),
                         "an mp4 recording")

    def test_special_characters_are_escaped_once(self):
        self.assertEqual(self.q.search(200, 'dc:title contains "Q&amp;A"').total, 0,
                         "titles are stored unescaped")
        r = self.q.search(200, 'dc:title contains "Q&A <live>"')
        (item,) = self.parsed(r)
        self.assertEqual(item["title"], SPECIAL_TITLE)
        self.assertIn("<dc:title>Q&amp;A &lt;live&gt; &quot;quoted&quot; &apos;single&apos;</dc:title>", r.didl)
        self.assertIn("?ch=1&amp;file=", r.didl)
        self.assertNotIn("&amp;amp;", r.didl)
        self.assertEqual(item["res"][0]["uri"], self.url("special"))

    def test_live_streams(self):
        r = self.q.browse(100, sort="+dc:title")
        cams = self.parsed(r)
        self.assertEqual([(o["id"], o["parent_id"], o["title"]) for o in cams],
                         [("110", "100", "Camera 1"), ("111", "100", "Camera 2"), ("112", "100", "Stage Hall")])
        one, two, three = cams
        self.assertEqual(one["res"][0]["uri"], "http://%s:8080/live/%s/1.ts" % (SERVER_IP, SERVER_IP))
        self.assertEqual((one["res"][0]["mime"], one["res"][0]["profile"]), ("video/mpeg", "MPEG_TS_HD_NA"))
        self.assertEqual(one["creator"], None)
        self.assertIn("<dc:creator></dc:creator><res protocolInfo=", r.didl, "empty creator, no resolution")
        res = two["res"][0]
        self.assertEqual((two["creator"], res["width"], res["height"], res["bitrate"], res["sample_freq"],
                          res["audio_channels"], res["mime"], res["profile"]),
                         ("Morvane", 1920, 1080, 8000000, 48000, 2, "video/mp2t", "MPEG_TS_HD_EU"))
        self.assertEqual(three["res"][0]["uri"], "http://%s/3?a=1&b=2" % SERVER_IP)

    def test_filter(self):
        (item_id,) = [o["id"] for o in self.parsed(self.q.browse(TODAY))]
        everything, star, some = (self.q.browse(item_id, "BrowseMetadata", filter=f)
                                  for f in ("", "*", "dc:date,res@size"))
        self.assertIn("<upnp:writeStatus>PROTECTED</upnp:writeStatus><dc:date>", everything.didl)
        self.assertNotIn("writeStatus", star.didl)
        self.assertEqual(everything.didl.replace("<upnp:writeStatus>PROTECTED</upnp:writeStatus>", ""), star.didl)
        for attribute in ('size="', 'duration="1:02:05"', 'protocolInfo="'):
            self.assertIn(attribute, star.didl)
        self.assertRegex(some.didl, r'<dc:date>[^<]+</dc:date><res size="%d">http' % self.size)
        self.parsed(everything, star, some)
        # Containers are written whole whatever the Filter.
        self.assertEqual(self.q.browse(200, filter="dc:date").didl, self.q.browse(200, filter="").didl)

    def test_sort_and_paging(self):
        s = self.starts
        items = 'upnp:class derivedfrom "object.item"'
        by_title = self.titles(self.q.search(200, items, sort="+dc:title"))
        self.assertEqual(by_title, sorted(by_title))
        self.assertEqual(len(by_title), 7)
        page = self.q.search(200, items, start=2, count=2, sort="+dc:title")
        self.assertEqual((page.code, page.returned, page.total), (0, 2, 7))
        self.assertEqual(self.titles(page), by_title[2:4])
        newest = self.titles(self.q.search(200, items, sort="-dc:date,+dc:title"))
        self.assertEqual(newest, ["lecture_" + stamp(s["today"]), "Board meeting", "alpha_" + stamp(s["month"]),
                                  "news_" + stamp(s["month"]), SPECIAL_TITLE, "lecture_Nov14_22-13-20", "odd.ts"])
        bad = self.q.search(200, items, sort="dc:title")
        self.assertEqual((bad.code, bad.returned), (709, 7), "a key without its sign: 709, page unsorted")
        self.assertIsNone(xmllint_ok(bad.didl))

    def test_search(self):
        containers = self.q.search(0, 'upnp:class derivedfrom "object.container"')
        self.assertEqual([o["id"] for o in self.parsed(containers)],
                         ["0", "100", "200", str(TODAY), str(WEEK), str(MONTH), str(OLDER)])
        self.assertEqual(self.titles(self.q.search(0, 'dc:title contains "^Cam"', sort="+dc:title")),
                         ["Camera 1", "Camera 2"])
        self.assertEqual(self.titles(self.q.search(OLDER, "*", sort="+dc:title")),
                         ["Older", SPECIAL_TITLE, "lecture_Nov14_22-13-20", "odd.ts"],
                         "an age container and its items")
        self.assertEqual(self.titles(self.q.search(0, '( dc:title = "Board meeting" ) or (dc:title = "odd.ts" )',
                                                   sort="+dc:title")), ["Board meeting", "odd.ts"])
        for criteria in ('dc:creator exists true', 'dc:title = "unterminated', '(dc:title = "a"'):
            r = self.q.search(0, criteria)
            self.assertEqual((r.code, r.returned, r.total), (708, 0, 0), criteria)
            self.assertEqual(r.didl, HEADER + "</DIDL-Lite>")

    def test_unknown_object(self):
        r = self.q.browse(999)
        self.assertEqual((r.code, r.didl), (701, ""))

    def test_update_id_of_a_container(self):
        system_id = self.q.updates()[0]
        self.assertEqual(self.q.browse(0).update_id, system_id, "object 0 keeps SystemUpdateID")
        self.assertEqual(self.q.browse(TODAY).update_id, 0, "a listed container gives its own count")


class TwoChannels(testkit.TempDirTest):
    def test_channel_roots_ids_and_strange_bytes(self):
        sample = make_sample(self.tmp)
        folders = [self.path("a"), self.path("b")]
        add_recording(sample, folders[0], recording_name(1700000000, "first"))
        # Bytes XML cannot carry: a control character and broken UTF-8, cut in a character.
        add_recording(sample, folders[1], recording_name(1700000000, "second"),
                      title=b"Caf\xe9\x01 " + "\u00e9".encode() * 130)
        archive = self.path("archive.list")
        write_lines(archive, ["One, %s,, http://[ip]/[fname]" % folders[0],
                              "Two, %s, *.ts, http://[ip]/two/[fname]" % folders[1],
                              "Broken line without enough fields"])
        q = CdQuery(self.tmp, archive=archive)
        try:
            r = q.browse(200)
            self.assertEqual([(o["id"], o["parent_id"], o["title"], o["child_count"])
                              for o in parsed(self, r)],
                             [("328", "200", "One", 4), ("10328", "200", "Two", 4)])
            self.assertIn("Archive: bad configuration at line 3", q.output())
            (first,) = parsed(self, q.browse(332))
            self.assertEqual((first["id"], first["parent_id"]), ("339", "332"))
            second_page = q.browse(10332)
            (second,) = parsed(self, second_page)
            self.assertEqual((second["id"], second["parent_id"]), ("10339", "10332"))
            self.assertEqual(second["title"], "Caf\ufffd " + "\u00e9" * 124, "cut at 255 bytes on a whole character")
            self.assertEqual((second["res"][0]["mime"], second["res"][0]["profile"]), ("video/mpeg", "MPEG_TS_HD_NA"))
            self.assertEqual(second["res"][0]["uri"], "http://%s/two/%s" % (SERVER_IP, recording_name(1700000000,
                                                                                                    "second")))
        finally:
            self.assertEqual(q.close(), 0, q.output())


class ItemTypes(testkit.TempDirTest):
    def test_an_item_is_announced_as_the_container_its_name_ends_in(self):
        channel = self.path("ch")
        cases = [  # file name, protocolInfo
            (recording_name(1700000000, "a"), DEFAULT_PROTOCOL),
            (recording_name(1700000001, "b", "mp4"), NO_PROFILE_PROTOCOL % "video/mp4"),
            (recording_name(1700000002, "c", "mkv"), NO_PROFILE_PROTOCOL % "video/x-matroska"),
            (recording_name(1700000003, "d", "avi"), NO_PROFILE_PROTOCOL % "video/x-msvideo"),
            (recording_name(1700000004, "e", "MOV"), NO_PROFILE_PROTOCOL % "video/quicktime"),
            (recording_name(1700000005, "f", "mp4.ts"), DEFAULT_PROTOCOL),
        ]
        os.makedirs(channel)
        for name, _ in cases:
            open(os.path.join(channel, name), "w").close()
        archive = self.path("archive.list")
        # A line that still names a type of its own: those fields are ignored.
        write_lines(archive, ["One, %s, *.ts+*.mp4+*.mkv+*.avi+*.MOV, http://[ip]/[fname], video/mp4,"
                              " AVC_MP4_MP_SD_AAC_MULT5" % channel])
        q = CdQuery(self.tmp, archive=archive)
        try:
            r = q.browse(OLDER, sort="+dc:title")
            res = [i.find("d:res", DIDL_NS) for i in ET.fromstring(r.didl).findall("d:item", DIDL_NS)]
            got = [(e.text, e.get("protocolInfo")) for e in res]
            self.assertEqual(got, [("http://%s/%s" % (SERVER_IP, name), info) for name, info in cases])
            self.assertEqual([(o["res"][0]["mime"], o["res"][0]["profile"]) for o in parsed(self, r)],
                             [("video/mpeg", "MPEG_TS_HD_NA"), ("video/mp4", None), ("video/x-matroska", None),
                              ("video/x-msvideo", None), ("video/quicktime", None), ("video/mpeg", "MPEG_TS_HD_NA")])
        finally:
            self.assertEqual(q.close(), 0, q.output())


class HostileNames(testkit.TempDirTest):
    """Recording names and attribute files as a hostile writer of the
    channel folder would make them."""

    def test_extreme_times_are_filed_as_the_oldest(self):
        channel = self.path("ch")
        os.makedirs(channel)
        names = ["VGA.-9223372036854775808.x.ts", "VGA.9223372036854775807.x.ts",
                 "VGA.99999999999999999999.x.ts", "VGA.-1.x.ts"]
        for name in names:
            open(os.path.join(channel, name), "w").close()
        archive = self.path("archive.list")
        write_lines(archive, ["One, %s, *.ts, http://[ip]/[fname]" % channel])
        q = CdQuery(self.tmp, archive=archive)
        try:
            ages = parsed(self, q.browse(200))
            self.assertEqual([(o["id"], o["child_count"]) for o in ages],
                             [(str(TODAY), 0), (str(WEEK), 0), (str(MONTH), 0), (str(OLDER), 4)])
            older = parsed(self, q.browse(OLDER, sort="+dc:title"))
            self.assertEqual([o["title"] for o in older], sorted(names))
            self.assertTrue(all(o["date"] is None for o in older), older)
        finally:
            self.assertEqual(q.close(), 0, q.output())

    def test_attribute_links_are_not_followed(self):
        sample = make_sample(self.tmp)
        channel = self.path("ch")
        secret = self.path("secret")
        with open(secret, "w") as f:
            f.write("password=hunter2")
        linked = recording_name(1700000000, "linked")
        add_recording(sample, channel, linked)
        os.makedirs(os.path.join(channel, ".meta." + linked))
        os.symlink(secret, os.path.join(channel, ".meta." + linked, "ATTR_NAME"))
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        os.symlink(secret, os.path.join(elsewhere, "ATTR_NAME"))
        folder = recording_name(1700000000, "folder")
        add_recording(sample, channel, folder)
        os.symlink(elsewhere, os.path.join(channel, ".meta." + folder))
        archive = self.path("archive.list")
        write_lines(archive, ["One, %s, *.ts, http://[ip]/[fname]" % channel])
        q = CdQuery(self.tmp, archive=archive)
        try:
            r = q.browse(OLDER, sort="+dc:title")
            self.assertEqual([o["title"] for o in parsed(self, r)],
                             ["folder_" + stamp(1700000000), "linked_" + stamp(1700000000)])
            self.assertNotIn("hunter2", r.didl)
        finally:
            self.assertEqual(q.close(), 0, q.output())

    def test_a_rescan_logs_its_folder_the_files_in_recording_and_its_count(self):
        sample = make_sample(self.tmp)
        channel = self.path("ch")
        for i in range(5):
            add_recording(sample, channel, recording_name(1700000000 + i, "r%d" % i), recording=i == 4)
        archive = self.path("archive.list")
        write_lines(archive, ["One, %s, *.ts, http://[ip]/[fname]" % channel])
        q = CdQuery(self.tmp, archive=archive)  # at info level
        try:
            self.assertEqual(q.browse(OLDER).total, 4)
            lines = [line for line in q.output().splitlines() if channel in line or "recording" in line]
            busy = recording_name(1700000004, "r4")
            self.assertEqual(lines, ["Reloading archive content directory from '%s'" % channel,
                                     "File '%s' is recording... (present file '%s/.rec/%s.tmp') Skip."
                                     % (busy, channel, busy),
                                     "Archive directory '%s' reloaded. Found 4 files" % channel])
        finally:
            self.assertEqual(q.close(), 0, q.output())

    def test_bare_list_file_name_is_in_the_working_folder(self):
        channel = self.path("ch")
        os.makedirs(channel)
        open(os.path.join(channel, recording_name(1700000000, "one")), "w").close()
        write_lines(self.path("archive.list"), ["One, %s, *.ts, http://[ip]/[fname]" % channel])
        q = CdQuery(self.tmp, archive="archive.list", cwd=self.tmp)
        try:
            r = q.browse(200)
            self.assertEqual(r.code, 0)
            self.assertEqual([o["child_count"] for o in parsed(self, r)], [0, 0, 0, 1])
        finally:
            self.assertEqual(q.close(), 0, q.output())


if __name__ == "__main__":
    testkit.main()
