// The directory watcher on real inotify events: what each kind calls back,
// shared records, watches changed from inside callbacks, and the thread's
// signal mask.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "UtilsFileNotify.h"
#include "UtilsLog.h"
#include "test_support.h"

namespace {

// Drives the directory watcher with real file changes and compares what its callbacks recorded.
// The fixture creates the watcher before each test and destroys it after; a test starts watches on
// a temporary folder, changes files there and waits for events to show up in a Recorder. Callbacks
// arrive on the watcher's thread while the test thread polls, so the event list is guarded by a
// mutex. A test that expects something not to happen first waits for a later event, since an empty
// list alone could just mean that delivery is still pending.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events; // "name:CREATE" or "name:CLOSE_WRITE" ...

    // The user pointer given to notify_start comes back here as the Recorder. Bits are tested in
    // order and the first match names the event; a mask with none of them is recorded as the bare
    // "name:".
    static void callback(void* user, const char* name, uint32_t mask)
    {
        auto* r = static_cast<Recorder*>(user);
        std::string what = std::string(name) + ":";
        if (mask & IN_CREATE)
            what += "CREATE";
        else if (mask & IN_CLOSE_WRITE)
            what += "CLOSE_WRITE";
        else if (mask & IN_DELETE)
            what += "DELETE";
        else if (mask & (IN_MOVED_FROM | IN_MOVED_TO))
            what += "MOVED";
        std::lock_guard<std::mutex> lock(r->mutex);
        r->events.push_back(what);
    }
    // Returns a copy, so callers can compare or search it while the watcher keeps appending.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Takes a fresh copy on each poll, because the event may arrive at any time from the other
    // thread.
    bool saw(const std::string& e)
    {
        return mstest::wait_until([&] {
            auto all = seen();
            return std::find(all.begin(), all.end(), e) != all.end();
        });
    }
};

class NotifyTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running.
    void SetUp() override { ASSERT_GE(create_notify(), 0); }
    void TearDown() override { destroy_notify(); }

    void write_file(const std::string& name) { dir.write(name, "data"); }
    // Something every watch of the folder sees last: after it, earlier
    // events have been delivered.
    void settle(Recorder& r)
    {
        // The recorder must be watching file changes; one for directory creation would never see
        // this file and the wait would fail.
        write_file("zz-settle");
        ASSERT_TRUE(r.saw("zz-settle:CLOSE_WRITE"));
    }

    // Destroyed after TearDown has run, so the folder outlives the watcher.
    mstest::TempDir dir;
};

TEST_F(NotifyTest, FileChangesCallBackForFilesOnly)
{
    Recorder r;
    notify_data_t* watch
        = notify_start(dir.path().c_str(), &r, Recorder::callback, NOTIFY_FILE_CHANGES);
    ASSERT_NE(watch, nullptr);
    write_file("a.ts");
    ASSERT_TRUE(r.saw("a.ts:CLOSE_WRITE"));
    mkdir((dir.path() + "/sub").c_str(), 0755);
    unlink((dir.path() + "/a.ts").c_str());
    settle(r);
    // The whole list is compared, so an extra "sub:CREATE" would fail as surely as a missing
    // event.
    EXPECT_EQ(r.seen(),
              (std::vector<std::string>{"a.ts:CREATE", "a.ts:CLOSE_WRITE", "a.ts:DELETE",
                                        "zz-settle:CREATE", "zz-settle:CLOSE_WRITE"}))
        << "the sub-directory calls nothing";
    notify_stop(watch, &r);
}

TEST_F(NotifyTest, DirectoryCreationCallsBackForFoldersOnly)
{
    Recorder folders, files;
    notify_data_t* d
        = notify_start(dir.path().c_str(), &folders, Recorder::callback, NOTIFY_DIRECTORY_CREATION);
    notify_data_t* f
        = notify_start(dir.path().c_str(), &files, Recorder::callback, NOTIFY_FILE_CHANGES);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d, f) << "one record per kind";
    write_file("plain");
    mkdir((dir.path() + "/ch1").c_str(), 0755);
    ASSERT_TRUE(folders.saw("ch1:CREATE"));
    // Settles on files because folders gets no file events; the list of folders is then checked
    // for a stray "plain".
    settle(files);
    EXPECT_EQ(folders.seen(), std::vector<std::string>{"ch1:CREATE"});
    // Both kinds share the folder's one kernel watch: dropping one keeps the other.
    notify_stop(d, &folders);
    write_file("after");
    EXPECT_TRUE(files.saw("after:CLOSE_WRITE"));
    notify_stop(f, &files);
}

TEST_F(NotifyTest, SharedRecordAndStaleHandles)
{
    Recorder one, two;
    notify_data_t* a
        = notify_start(dir.path().c_str(), &one, Recorder::callback, NOTIFY_FILE_CHANGES);
    notify_data_t* b
        = notify_start(dir.path().c_str(), &two, Recorder::callback, NOTIFY_FILE_CHANGES);
    ASSERT_EQ(a, b) << "the same path and kind share one record";
    // The handle is shared, so the user pointer tells which callback to remove; two must go on
    // receiving.
    notify_stop(a, &one);
    write_file("x");
    ASSERT_TRUE(two.saw("x:CLOSE_WRITE"));
    EXPECT_TRUE(one.seen().empty());
    notify_stop(a, &two); // the last callback frees the record

    // Level 7 on standard output lets the message about the stale handle be captured; level 3 is
    // set again afterwards.
    log_open("notify-test", 7, 1);
    testing::internal::CaptureStdout();
    notify_stop(a, &two);
    std::string out = testing::internal::GetCapturedStdout();
    log_open("notify-test", 3, 1);
    EXPECT_NE(out.find("invalid handle"), std::string::npos) << out;

    EXPECT_EQ(notify_start("/nonexistent/folder", &one, Recorder::callback, NOTIFY_FILE_CHANGES),
              nullptr);
    // 7 is not an accepted kind, so the start is refused even though the folder exists.
    EXPECT_EQ(notify_start(dir.path().c_str(), &one, Recorder::callback, 7), nullptr);
}

// A callback that moves its watch to another folder from inside itself.
struct Mover {
    Recorder moved;
    // Set by the test before it writes "go", so the callback finds a valid handle to stop.
    notify_data_t* own = nullptr;
    notify_data_t* other = nullptr;
    std::string target;

    static void callback(void* user, const char* name, uint32_t mask)
    {
        auto* m = static_cast<Mover*>(user);
        // Acts once: the CREATE of "go" is passed over, its CLOSE_WRITE does the move, and a set
        // other turns later events away.
        if (!(mask & IN_CLOSE_WRITE) || m->other)
            return;
        // This stops the very watch whose callback is running, so the watcher must cope with its
        // record going away during delivery.
        notify_stop(m->own, m);
        m->other
            = notify_start(m->target.c_str(), &m->moved, Recorder::callback, NOTIFY_FILE_CHANGES);
    }
};

TEST_F(NotifyTest, CallbacksStartAndStopWatches)
{
    mstest::TempDir second;
    Mover m;
    m.target = second.path();
    m.own = notify_start(dir.path().c_str(), &m, Mover::callback, NOTIFY_FILE_CHANGES);
    write_file("go");
    ASSERT_TRUE(mstest::wait_until([&] { return m.other != nullptr; }));
    second.write("there", "x");
    EXPECT_TRUE(m.moved.saw("there:CLOSE_WRITE"));
    // The first watch was already stopped inside the callback, so only the second is left to stop.
    notify_stop(m.other, &m.moved);
}

// Reads the hexadecimal mask after the seven characters of "SigBlk:". A file that can't be read,
// or has no such line, gives 0, which counts as nothing blocked.
uint64_t blocked_signals(const std::string& status_path)
{
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

TEST_F(NotifyTest, WatcherThreadLeavesTheStopSignalsToTheLoop)
{
    // Signal n is bit n - 1 of the mask: SIGINT, number 2, is 1 << 1 = 2.
    const uint64_t stop = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1)) | (1ull << (SIGTERM - 1))
        | (1ull << (SIGPIPE - 1));
    int blocking = 0;
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        // A thread counts only if it blocks all four signals.
        if ((blocked_signals(std::string("/proc/self/task/") + e->d_name + "/status") & stop)
            == stop)
            blocking++;
    }
    closedir(tasks);
    EXPECT_EQ(blocking, 1) << "the watcher thread, and only it";
    // This path describes the process's main thread, which must still be able to receive the stop
    // signals.
    EXPECT_EQ(blocked_signals("/proc/self/status") & stop, 0u);
}

} // namespace
