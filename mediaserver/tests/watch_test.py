"""The content directories follow real file changes through inotify: a
finished recording appears once its marker goes, a deleted one goes, a
channel folder made later is watched, the list files are reloaded, and the
update ids grow as the content changes."""

import os
import shutil
import time
import unittest

import testkit
from cd_fixtures import CdQuery, add_recording, make_sample, recording_name, set_marker, write_lines

CH1, CH2 = 328, 10328
TODAY = CH1 + 1


def count_items(result):
    return result.didl.count("<item ")


class Changes(testkit.TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.sample_dir = testkit.tempfile.mkdtemp(prefix="morvane-sample-")
        cls.sample = make_sample(cls.sample_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.sample_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.top = self.path("top")
        self.ch1 = os.path.join(self.top, "ch1")
        self.ch2 = os.path.join(self.top, "ch2")
        os.makedirs(self.ch1)
        os.makedirs(self.path("conf"))
        self.archive = self.path("conf", "archive.list")
        self.live = self.path("conf", "live.list")
        self.archive_lines = ["One, %s, *.ts, http://[ip]/[fname]" % self.ch1,
                              "Two, %s, *.ts, http://[ip]/2/[fname]" % self.ch2]
        write_lines(self.archive, self.archive_lines)
        write_lines(self.live, ["Camera, http://[ip]/1.ts"])
        self.q = CdQuery(self.tmp, livestream=self.live, archive=self.archive, archive_directory=self.top)

    def tearDown(self):
        code = self.q.close()
        output = self.q.output()
        super().tearDown()
        self.assertEqual(code, 0, output)

    def wait_items(self, object_id, count, what):
        testkit.wait_for(lambda: count_items(self.q.browse(object_id)) == count, 10, what=what)

    def states(self):
        """SystemUpdateID, the evented text and each directory's state, once
        SystemUpdateID has caught up with the directories (the watcher
        announces a change just after it made it)."""
        def consistent():
            system, evented, states = self.q.updates()
            if system == sum(update_id for _, update_id, _ in states):
                return system, evented, {t: (u, e) for t, u, e in states}
            return None
        return testkit.wait_for(consistent, 10, what="SystemUpdateID to be the sum of the directories' counts")

    def test_recording_appears_when_its_marker_goes_and_goes_when_deleted(self):
        name = recording_name(int(time.time()) - 60, "live")
        # The recorder's order: marker, file written and closed, marker removed.
        set_marker(self.ch1, name, True)
        add_recording(self.sample, self.ch1, name)
        testkit.wait_for(lambda: self.states()[0] > 0, 10, what="the new file to count as a change")
        # A request now rescans and skips the file; only the marker's going can list it.
        self.assertEqual(count_items(self.q.browse(CH1 + 1)), 0, "listed while recording")
        before, _, archive_before = self.states()
        set_marker(self.ch1, name, False)
        self.wait_items(CH1 + 1, 1, "the finished recording")
        after, _, states = self.states()
        self.assertGreater(after, before)
        _, ch1_entries = states[2]
        ages = [ch1_entries[CH1 + 1 + i] for i in range(4)]
        self.assertEqual(len(set(ages)), 1, "every age container of the channel counts the change")
        self.assertGreater(ages[0], archive_before[2][1][CH1 + 1])

        os.unlink(os.path.join(self.ch1, name))
        self.wait_items(CH1 + 1, 0, "the deleted recording to go")
        self.assertGreater(self.states()[0], after)

        # Other names in the folder (attribute data, markers of other masks) change nothing.
        quiet = self.states()[0]
        with open(os.path.join(self.ch1, "notes.txt"), "w") as f:
            f.write("x")
        os.makedirs(os.path.join(self.ch1, ".meta." + name))
        time.sleep(0.5)
        self.assertEqual(self.states()[0], quiet)

    def test_channel_folder_made_later_is_watched(self):
        self.assertEqual(self.q.browse(200).didl.count('parentID="200"'), 2)
        os.makedirs(self.ch2)
        add_recording(self.sample, self.ch2, recording_name(1700000000, "first"))
        self.wait_items(CH2 + 4, 1, "the first recording of the new folder")
        # Scanned now, so only the folder's own watch can show the next one.
        add_recording(self.sample, self.ch2, recording_name(1700000100, "second"))
        self.wait_items(CH2 + 4, 2, "a recording added to the watched new folder")

    def test_list_files_are_reloaded(self):
        system, _, states = self.states()
        # The archive list loses its second channel: the one-channel view.
        write_lines(self.archive, self.archive_lines[:1])
        testkit.wait_for(lambda: self.q.browse(200).didl.count('parentID="200"') == 4, 10,
                         what="the archive to show the age containers of its one channel")
        reloaded, _, states = self.states()
        self.assertGreater(reloaded, system, "a list reload is a change; SystemUpdateID never goes back")
        self.assertGreaterEqual(states[2][1][200], 1, "the archive root counts the reload")

        live_count = lambda: self.states()[2][1][1][100]
        first = live_count()
        write_lines(self.live, ["Camera, http://[ip]/1.ts", "Stage, http://[ip]/2.ts"])
        self.wait_items(100, 2, "the reloaded live streams")
        self.assertGreater(live_count(), first)
        settled = live_count()
        write_lines(self.path("conf", "other.list"), ["Camera, x"])
        time.sleep(0.5)
        self.assertEqual(live_count(), settled, "other files of the folder do not reload")

        write_lines(self.live, ["Camera, http://[ip]/1.ts, wide"])
        testkit.wait_for(lambda: self.q.browse(100).code == 701, 10, what="a bad list to take the container away")
        self.assertIn("Livestreams: bad configuration at line 1", self.q.output())
        self.assertEqual(self.q.browse(0).returned, 1)
        write_lines(self.live, ["Camera, http://[ip]/1.ts, 640, 480"])
        self.wait_items(100, 1, "the fixed list")

        os.unlink(self.archive)
        testkit.wait_for(lambda: self.q.browse(200).returned == 0, 10, what="an archive without its list")
        self.assertEqual(self.states()[2][2][1], {}, "no container entries without channels")


if __name__ == "__main__":
    testkit.main()
