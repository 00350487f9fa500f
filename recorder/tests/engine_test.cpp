/*
 * Feeds hand-made packets to the recording engine and checks what ends up on disk. A FakeInput
 * takes the place of a source: a test pushes packets with times in microseconds, and a
 * RecordingFile or the thread of a StreamRecorder takes them out. The single-file tests call write
 * themselves and look at the packets through Recorded. The recorder tests let the thread run, poll
 * with waitFor, stop it and then read the finished files back through libavformat. Files are read
 * back only after they are closed, since a container is complete only then.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "command.h"
#include "fake_input.h"
#include "recordingfile.h"
#include "streamrecorder.h"

namespace {

// One video tick is 40 ms, so the steps of 40000 us pushed throughout are one frame each. One
// audio tick is 20.83 us, which is no whole number of microseconds.
const AVRational kVideoTb{1, 25};
const AVRational kAudioTb{1, 48000};

// Removes the directory with all its contents when it goes out of scope. Declare it before the
// files and recorders that write into it: locals are destroyed in reverse order, so those are
// closed while the directory is still there.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the final name over the X's, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/recorder-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// lstat looks at the path itself, so a link counts as existing even when its target does not. The
// tests with links depend on that.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file; use exists()
// where the difference matters.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes only names that begin with "VGA.", which leaves out the .rec and .meta folders beside the
// recordings. readdir promises no order, so the names are sorted; tests then take names[0] for the
// first file and names[1] for the next.
std::vector<std::string> recordings(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind("VGA.", 0) == 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Collects every packet as it was written.
struct Recorded : IPacketsWriteStrategy {
    std::vector<Packet> packets;
    void onPacket(const Packet& p) override { packets.push_back(p); }
};

// An unreadable file and an absent tag give two different texts, so that a failed comparison shows
// which of them it was.
std::string containerTag(const std::string& path, const char* key)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0)
        return "<unreadable>";
    const AVDictionaryEntry* e = av_dict_get(ctx->metadata, key, nullptr, 0);
    // Copied before the close, which frees the dictionary the entry belongs to.
    std::string value = e ? e->value : "<none>";
    avformat_close_input(&ctx);
    return value;
}

using Inputs = std::vector<std::shared_ptr<IInputStream>>;

// Writes what the input queues, one packet a call: every write takes one and
// says so, a dropped one too, since the engine steps again at once only then.
void writeOneByOne(RecordingFile& file, FakeInput& input, Recorded& seen, const std::string& what)
{
    // The queue is measured again after each write, so a call that takes two packets, or none,
    // fails at once. An ASSERT in a helper returns from the helper only, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    for (size_t queued = input.queued(); queued > 0; queued = input.queued()) {
        ASSERT_TRUE(file.write(&seen)) << what << ": " << queued << " queued";
        ASSERT_EQ(input.queued(), queued - 1) << what;
    }
    // With the queue empty the result has to turn false.
    EXPECT_FALSE(file.write(&seen)) << what;
}

} // namespace

// The expected total is the sum of each stream's largest span. Stream 0 reaches 150, restarts at
// 70 and grows to 170; stream 1 has 10, then 40, so the last total is 170 + 40 = 210. In the table
// the total moves only on packets that are not key frames: the first 10 of stream 1 show up two
// steps later.
TEST(PacketsStat, KeepsTheLargestKeyFrameSpanPerStream)
{
    struct Step {
        unsigned stream;
        int size;
        bool key;
        int64_t total;
    } steps[] = {
        {0, 100, true, 0},    // first entry of a stream: total not recomputed
        {0, 50, false, 150},  // 150
        {1, 10, true, 150},   // new stream, total unchanged
        {0, 70, true, 150},   // a key frame restarts the span
        {0, 100, false, 180}, // 170 + maxima of stream 1 (10)
        {1, 30, false, 210},  // stream 1: 40
    };
    PacketsStat stat;
    for (const Step& s : steps) {
        Packet p;
        // Only the size counts here; the payload is left as av_new_packet allocates it.
        av_new_packet(&p, s.size);
        p.setStreamIndex(s.stream);
        p.AVPacket::flags = s.key ? AV_PKT_FLAG_KEY : 0;
        stat.onPacket(p);
        EXPECT_EQ(stat.total(), s.total);
    }
    stat.reset();
    EXPECT_EQ(stat.total(), 0);
}

// Streams are numbered through the inputs in their order: a's video is 0, a's audio 1 and b's
// video 2. The earlier of the two opening key frames, b's at t, becomes time zero of the file,
// although a comes first in the list.
TEST(RecordingFile, StartsOnKeyFramesInTimeOrderWithOwnDurations)
{
    TempDir dir;
    auto a = std::make_shared<FakeInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}, {AVMEDIA_TYPE_AUDIO, kAudioTb}});
    auto b = std::make_shared<FakeInput>("b", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}});
    const int64_t t = 1700000000000000;
    a->push(1, t - 20000, true);          // audio before the key frame: discarded
    a->push(0, t - 10000, false);         // non-key video: discarded
    a->push(0, t + 40000, true, 40000);   // key frame
    a->push(1, t + 50000, true, 20000);
    b->push(0, t, true, 80000);           // earliest key frame: the file's start

    std::string cms;
    RecordingFile file(dir.path, "VGA.1.VGA.nut", "nut", nullptr, cms, Inputs{a, b}, 0);
    Recorded seen;
    // One call opens the file and writes the opening key frame of both inputs, hence two packets
    // after it. The two discarded packets of a never show up.
    ASSERT_TRUE(file.write(&seen));
    EXPECT_EQ(file.groupTimestamp(), t);
    ASSERT_EQ(seen.packets.size(), 2u);
    // Heap order: b's packet (0 s) before a's (0.04 s).
    EXPECT_EQ(seen.packets[0].streamIndex(), 2u);
    EXPECT_EQ(seen.packets[0].pts(), 0);
    // Each packet keeps its own duration (80 ms and 40 ms) in the muxer's units.
    EXPECT_EQ(seen.packets[1].streamIndex(), 0u);
    EXPECT_GT(seen.packets[1].pts(), 0);
    // a's key frame lies 40 ms after the start and lasts 40 ms, so its time and its duration are
    // the same number in whatever units the muxer picked. b's 80 ms must be twice that.
    EXPECT_EQ(seen.packets[1].duration(), seen.packets[1].pts());
    EXPECT_EQ(seen.packets[0].duration(), 2 * seen.packets[1].duration());
    // The marker in .rec stands for as long as the file is open; the close below has to remove it
    // and leave the recording.
    EXPECT_TRUE(exists(dir / ".rec/VGA.1.VGA.nut.tmp"));

    ASSERT_TRUE(file.write(&seen)); // the audio packet
    ASSERT_EQ(seen.packets.size(), 3u);
    EXPECT_EQ(seen.packets[2].streamIndex(), 1u);
    EXPECT_GT(seen.packets[2].duration(), 0);
    EXPECT_FALSE(file.write(&seen));

    file.close();
    EXPECT_FALSE(exists(dir / ".rec/VGA.1.VGA.nut.tmp"));
    EXPECT_TRUE(exists(dir / "VGA.1.VGA.nut"));
}

// Taking the start of the file from a time near INT64_MIN does not fit in 64 bits, so such packets
// have to be dropped before they are written or influence later ones. A time near INT64_MAX is
// fine, since subtracting a positive start makes it smaller.
TEST(RecordingFile, PacketsWhoseTimeCannotBeRepresentedAreDropped)
{
    TempDir dir;
    auto a = std::make_shared<FakeInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}, {AVMEDIA_TYPE_AUDIO, kAudioTb}});
    const int64_t t = 1000000;
    a->push(0, t, true, 40000);              // the file's start
    a->push(0, INT64_MIN + 1, false, 40000); // before the start by more than 64 bits hold
    a->push(1, INT64_MIN + 5, true, 20000);  // would have fixed the audio grid
    a->push(1, t + 1000, true, 20000);       // fixes it instead: +8 us onto the 21 us grid
    a->push(0, INT64_MAX, false, 40000);     // rescaled to 1/25 s fits, kept
    std::string cms;
    RecordingFile file(dir.path, "VGA.20.VGA.nut", "nut", nullptr, cms, Inputs{a}, 0);
    Recorded seen;
    ASSERT_NO_FATAL_FAILURE(writeOneByOne(file, *a, seen, "unrepresentable"));
    ASSERT_EQ(seen.packets.size(), 3u);
    EXPECT_EQ(seen.packets[0].dts(), 0);
    EXPECT_EQ(seen.packets[1].streamIndex(), 1u);
    // The audio packet lies 1000 us after the start. With a tick rounded to 21 us the next
    // multiple is 48 * 21 = 1008, which is 48.384 ticks of 1/48000 s and so becomes 48.
    EXPECT_EQ(seen.packets[1].dts(), av_rescale_q(1008, AVRational{1, 1000000}, kAudioTb));
    EXPECT_EQ(seen.packets[2].streamIndex(), 0u);
    // The packet at the upper end counts towards the length as well, measured from the file's
    // start and not from zero.
    EXPECT_EQ(file.durationSeconds(), (INT64_MAX - t) / 1000000);
}

TEST(RecordingFile, AudioOlderThanTheOpeningKeyFrameIsKeptOnlyWhereTheOriginHoldsIt)
{
    // MPEG-TS demuxers hand out audio late: packets queued after the key
    // frame may be older than it.
    const int64_t t = 1700000000000000;
    struct Case {
        const char* name;
        int64_t group;       // 0: the file is its own origin
        size_t written;      // packets of 5
    } cases[] = {
        {"own origin", 0, 3},
        {"origin of an earlier file", t - 10000000, 5},
    };
    // Relative to the file's own start the two older audio packets lie at -42.7 ms and -21.3 ms,
    // so they are dropped and 3 of 5 remain. With an origin ten seconds earlier they lie at about
    // 9.957 s and 9.979 s, and all 5 are kept.
    for (const Case& c : cases) {
        TempDir dir;
        auto a = std::make_shared<FakeInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}, {AVMEDIA_TYPE_AUDIO, kAudioTb}});
        a->push(0, t, true, 40000);
        a->push(1, t - 42667, true, 21333);
        a->push(1, t - 21333, true, 21333);
        a->push(1, t + 1000, true, 21333);
        a->push(0, t + 40000, false, 40000);
        std::string cms;
        RecordingFile file(dir.path, "VGA.5.VGA.nut", "nut", nullptr, cms, Inputs{a}, c.group);
        Recorded seen;
        ASSERT_NO_FATAL_FAILURE(writeOneByOne(file, *a, seen, c.name));
        ASSERT_EQ(seen.packets.size(), c.written) << c.name;
        for (const Packet& p : seen.packets) {
            EXPECT_GE(p.dts(), 0) << c.name;
            EXPECT_GE(p.pts(), 0) << c.name;
        }
        // The length runs from this file's opening key frame even when the origin is ten seconds
        // older. The frames span 40 ms, which is 0 whole seconds.
        EXPECT_EQ(file.durationSeconds(), 0) << c.name;
    }
}

TEST(RecordingFile, PacketsWithoutALinkOrAwaitingAKeyFrameAreDropped)
{
    // The input's second video stream has not had its key frame yet; its
    // third stream carries data, which no file records.
    const int64_t t = 1000000;
    auto a = std::make_shared<FakeInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb},
                                                                      {AVMEDIA_TYPE_VIDEO, kVideoTb},
                                                                      {AVMEDIA_TYPE_DATA, kVideoTb}});
    a->push(0, t, true, 40000);
    a->push(1, t, false, 40000);          // awaiting its key frame: dropped
    a->push(2, t, true, 40000);           // no link: dropped
    a->push(7, t, true, 40000);           // no such stream: dropped
    a->push(1, t + 40000, true, 40000);   // its key frame
    a->push(1, t + 80000, false, 40000);
    TempDir dir;
    std::string cms;
    RecordingFile file(dir.path, "VGA.21.VGA.nut", "nut", nullptr, cms, Inputs{a}, 0);
    Recorded seen;
    ASSERT_NO_FATAL_FAILURE(writeOneByOne(file, *a, seen, "drops"));
    // Three of the six packets are left. Stream 0's key frame opens the file alone, and stream 1
    // joins 40 ms later with its own key frame, so its earlier frame cannot be decoded and is not
    // written.
    ASSERT_EQ(seen.packets.size(), 3u);
    EXPECT_EQ(seen.packets[0].streamIndex(), 0u);
    EXPECT_EQ(seen.packets[1].streamIndex(), 1u);
    EXPECT_TRUE(seen.packets[1].isKeyFrame());
    EXPECT_EQ(seen.packets[2].streamIndex(), 1u);
}

TEST(RecordingFile, InputWithoutVideoNeverMakesTheFileReady)
{
    TempDir dir;
    auto a = std::make_shared<FakeInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_AUDIO, kAudioTb}});
    for (int i = 0; i < 5; ++i)
        a->push(0, 1000 + i * 1000, true);
    std::string cms;
    RecordingFile file(dir.path, "VGA.1.VGA.nut", "nut", nullptr, cms, Inputs{a}, 0);
    // A file opens on a video key frame only. Without one the write still empties the queue, so
    // audio does not pile up, and nothing is created on disk, not even the .rec folder.
    EXPECT_FALSE(file.write(nullptr));
    EXPECT_EQ(a->queued(), 0u);
    EXPECT_FALSE(exists(dir / ".rec"));
}

TEST(RecordingFile, MergesInputAndOperatorMetadata)
{
    TempDir dir;
    auto cam = std::make_shared<FakeInput>("cam", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}, {AVMEDIA_TYPE_AUDIO, kAudioTb}}, "Cam");
    auto slides = std::make_shared<FakeInput>("slides", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}}, "Slides");
    cam->push(0, 1000000, true, 40000);
    slides->push(0, 1000000, true, 40000);
    // The same pairs serve both halves of the test: the operator's comment gives way to the one
    // built from two inputs, but is used when there is a single input. The location goes through
    // either way.
    auto operatorPairs = std::make_shared<MetadataMap>(MetadataMap{{"comment", "ignored"}, {"location", "Room 1"}});
    std::string cms;
    {
        // The block ends the file before its tags are read: leaving it destroys the RecordingFile,
        // which closes the container.
        RecordingFile file(dir.path, "VGA.2.VGA.mkv", "matroska", operatorPairs, cms, Inputs{cam, slides}, 0);
        ASSERT_TRUE(file.write(nullptr));
    }
    const std::string path = dir / "VGA.2.VGA.mkv";
    EXPECT_EQ(containerTag(path, "title"), "Cam,Slides");
    // One entry for each stream, made of the input's title and the kind of stream and joined by
    // bars in stream order. The titles alone are joined by commas.
    EXPECT_EQ(containerTag(path, "comment"), "Cam:video|Cam:audio|Slides:video");
    EXPECT_EQ(containerTag(path, "location"), "Room 1");
    // The start of the file in microseconds, here the time of both key frames.
    EXPECT_EQ(containerTag(path, "timeorigin"), "1000000");

    // With one input an operator comment replaces the input's own.
    auto one = std::make_shared<FakeInput>("one", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}}, "One");
    one->push(0, 5000000, true, 40000);
    {
        RecordingFile file(dir.path, "VGA.3.VGA.mkv", "matroska", operatorPairs, cms, Inputs{one}, 0);
        ASSERT_TRUE(file.write(nullptr));
    }
    EXPECT_EQ(containerTag(dir / "VGA.3.VGA.mkv", "comment"), "ignored");
}

// Shows its key frame but hands out nothing: the file opens and stays empty.
struct VanishingInput : FakeInput {
    using FakeInput::FakeInput;
    // The packet stays in the queue of the base class, so the head still looks like a key frame
    // while every attempt to take it gives null.
    std::shared_ptr<Packet> popPacket() override { return nullptr; }
};

TEST(RecordingFile, EmptyFileIsDeletedButPostFlightStillRuns)
{
    TempDir dir;
    auto a = std::make_shared<VanishingInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}});
    a->push(0, 1000, true);
    const std::string script = dir / "post.sh";
    {
        std::ofstream s(script);
        // Writes its two arguments, the directory and the file name, into post.out, so the test
        // can see that it ran and with what.
        s << "#!/bin/sh\necho \"$1|$2\" > \"$1/post.out\"\n";
    }
    chmod(script.c_str(), 0755);
    std::string cms = "cms";
    {
        RecordingFile file(dir.path, "VGA.4.VGA.nut", "nut", nullptr, cms, Inputs{a}, 0);
        file.setPostFlightScript(script);
        // False because no packet was written, though the recording and its marker are both on
        // disk by now, as the next two checks show.
        EXPECT_FALSE(file.write(nullptr));
        EXPECT_TRUE(exists(dir / "VGA.4.VGA.nut"));
        EXPECT_TRUE(exists(dir / ".rec/VGA.4.VGA.nut.tmp"));
    }
    // The script runs as a process of its own, so its output may be read only after this wait.
    waitForSystemCommands();
    EXPECT_FALSE(exists(dir / "VGA.4.VGA.nut"));
    EXPECT_FALSE(exists(dir / ".rec/VGA.4.VGA.nut.tmp"));
    EXPECT_EQ(readFile(dir / "post.out"), dir.path + "|VGA.4.VGA.nut\n");
    // The metadata folder outlives the deleted recording, so the script and later readers still
    // find the CMS data.
    EXPECT_EQ(readFile(dir / ".meta.VGA.4.VGA.nut/CMS_DATA"), "cms");
}

TEST(RecordingFile, MarkerAndCmsFilesReplacePlantedLinks)
{
    TempDir dir;
    const std::string victim = dir / "victim";
    {
        std::ofstream v(victim);
        v << "precious";
    }
    // Both folders exist before the file is opened, which also checks that existing ones are
    // accepted.
    mkdir((dir / ".rec").c_str(), 0777);
    // A plain open for writing would follow the link and overwrite the victim. The links have to
    // be replaced by new regular files instead.
    ASSERT_EQ(symlink(victim.c_str(), (dir / ".rec/VGA.6.VGA.nut.tmp").c_str()), 0);
    mkdir((dir / ".meta.VGA.6.VGA.nut").c_str(), 0777);
    ASSERT_EQ(symlink(victim.c_str(), (dir / ".meta.VGA.6.VGA.nut/CMS_DATA").c_str()), 0);

    auto a = std::make_shared<FakeInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}});
    a->push(0, 1000, true);
    std::string cms = "new cms";
    {
        RecordingFile file(dir.path, "VGA.6.VGA.nut", "nut", nullptr, cms, Inputs{a}, 0);
        ASSERT_TRUE(file.write(nullptr));
        struct stat st;
        // lstat is needed here: stat would follow a link that was still in place and report the
        // victim, which is a regular file too.
        ASSERT_EQ(lstat((dir / ".rec/VGA.6.VGA.nut.tmp").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(readFile(dir / ".rec/VGA.6.VGA.nut.tmp"), "\n");
    }
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(readFile(dir / ".meta.VGA.6.VGA.nut/CMS_DATA"), "new cms");

    // A metadata folder that is a link stops the file instead of writing through it.
    ASSERT_EQ(symlink(dir.path.c_str(), (dir / ".meta.VGA.7.VGA.nut").c_str()), 0);
    // The first file took the only packet, and the next one needs a key frame of its own before it
    // tries to open.
    a->push(0, 2000, true);
    RecordingFile file(dir.path, "VGA.7.VGA.nut", "nut", nullptr, cms, Inputs{a}, 0);
    try {
        file.write(nullptr);
        ADD_FAILURE() << "no error";
    } catch (const char* e) {
        EXPECT_STREQ(e, "couldn't create metadata dir");
    }
    // The link leads back to the test directory, so a write through it would have left CMS_DATA
    // here. No marker may stay behind after the error either.
    EXPECT_FALSE(exists(dir / "CMS_DATA"));
    EXPECT_FALSE(exists(dir / ".rec/VGA.7.VGA.nut.tmp"));
}

TEST(RecordingFile, OutputFormatsAndTheirErrors)
{
    TempDir dir;
    std::string cms;
    struct Case {
        const char* format;
        const char* name;
        const char* error; // null: opens
    } cases[] = {
        {"mp4.p", "VGA.8.VGA.mp4", nullptr},
        {"mov.f", "VGA.9.VGA.mov", nullptr},
        {"", "VGA.10.VGA.avi", nullptr},
        {"matroska.f", "VGA.11.VGA.mkv", nullptr},
        {"nosuchmuxer", "VGA.12.VGA.x", "alloc_format_context failed"},
    };
    // Names such as "mp4.p" and "matroska.f" are no muxers by themselves; the part after the dot
    // must not keep them from opening. The unknown muxer has to fail on the first write with the
    // text from the table. Two packets are queued because each case that opens writes twice.
    for (const Case& c : cases) {
        auto a = std::make_shared<FakeInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}});
        a->push(0, 1000, true, 40000);
        a->push(0, 41000, true, 40000);
        RecordingFile file(dir.path, c.name, c.format, nullptr, cms, Inputs{a}, 0);
        try {
            EXPECT_TRUE(file.write(nullptr)) << c.format;
            EXPECT_TRUE(file.write(nullptr)) << c.format;
            // Reached only when nothing was thrown, so it catches a format that should have failed
            // but opened. The ASSERT in the handler catches the opposite.
            EXPECT_EQ(c.error, nullptr) << c.format;
            EXPECT_GT(file.size(), 0) << c.format;
        } catch (const char* e) {
            ASSERT_NE(c.error, nullptr) << c.format << ": " << e;
            EXPECT_STREQ(e, c.error);
        }
    }
    EXPECT_FALSE(exists(dir / ".rec/VGA.12.VGA.x.tmp"));
}

namespace {

// One video input "a" recorded as nut files into dir.
std::shared_ptr<FakeInput> addVideoInput(StreamRecorder& recorder, const std::string& dir)
{
    auto a = std::make_shared<FakeInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}});
    // The recorder and the test share the input, so the test can push more packets while the
    // recording thread takes them out.
    recorder.addInput(a);
    recorder.setOutputDir(dir);
    // The muxer comes first and the file extension second; for Matroska these differ, "matroska"
    // and "mkv".
    recorder.setFormat("nut", "nut");
    return a;
}

// Polls until done() holds, for ten seconds at the most.
template <typename Done>
void waitFor(Done done)
{
    // Running out of time is not reported, so callers check the state they waited for afterwards.
    // The steady clock keeps a change of the system time from moving the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

TEST(StreamRecorder, FilesStartedWithinOneSecondGetDistinctNames)
{
    TempDir dir;
    StreamRecorder recorder;
    auto a = addVideoInput(recorder, dir.path);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        int64_t t = 1000000;
        while (feeding) {
            // The limit keeps the feeder from running far ahead of the recorder. Every packet is a
            // key frame, so a requested switch need not wait for one.
            if (a->queued() < 5)
                a->push(0, t += 40000, true, 40000);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    recorder.start();
    // Each round waits for its file to appear and then asks for the next. The fourth reset may or
    // may not bring a fifth file before the stop, which is why the count below is a minimum.
    for (size_t want = 1; want <= 4; ++want) {
        waitFor([&] { return recordings(dir.path).size() >= want; });
        recorder.reset();
    }
    recorder.stop();
    // The feeder is ended and joined before the first ASSERT, which may return from the test:
    // destroying a std::thread that is still joinable terminates the program, and the lambda uses
    // locals of this test.
    feeding = false;
    feeder.join();
    std::vector<std::string> names = recordings(dir.path);
    ASSERT_GE(names.size(), 4u);
    // The part between "VGA." and the next dot. In "VGA.20.VGA.nut" that dot is at 6, so 6 - 4 = 2
    // characters from position 4 give "20". As many different parts as names means that no two
    // files share one.
    std::set<std::string> seconds;
    for (const std::string& n : names)
        seconds.insert(n.substr(4, n.find('.', 4) - 4));
    EXPECT_EQ(seconds.size(), names.size());
    EXPECT_FALSE(recorder.isRunning());
}

TEST(StreamRecorder, EndsWhenEveryInputIsDeadAndIgnoresResetWhenStopped)
{
    TempDir dir;
    StreamRecorder recorder;
    recorder.reset(); // not running: nothing
    auto a = addVideoInput(recorder, dir.path);
    a->push(0, 1000, true, 40000);
    a->push(0, 41000, false, 40000);
    recorder.start();
    a->alive = false; // whatever is queued is still written
    waitFor([&] { return !recorder.isRunning(); });
    // waitFor also returns after ten seconds, so this is the check that the recording really ended
    // by itself.
    EXPECT_FALSE(recorder.isRunning());
    // The recording is over already; stop has to cope with that and return.
    recorder.stop();
    EXPECT_EQ(a->queued(), 0u);
    ASSERT_EQ(recordings(dir.path).size(), 1u);
}

namespace {

// An unreadable file gives -1, which no expected count can equal, so it never passes for an empty
// one.
int packetsIn(const std::string& path)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0)
        return -1;
    int count = 0;
    AVPacket* pkt = av_packet_alloc();
    // av_read_frame hands out a new reference for each packet, so each has to be let go before the
    // next read.
    while (av_read_frame(ctx, pkt) == 0) {
        ++count;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return count;
}

} // namespace

TEST(StreamRecorder, StopWritesEveryPacketReceivedBeforeIt)
{
    TempDir dir;
    StreamRecorder recorder;
    auto a = addVideoInput(recorder, dir.path);
    // A key frame every 25 packets, which is one a second of stream time and 12 in all. None of
    // them may start a second file, since no switch was asked for.
    const int count = 300;
    for (int i = 0; i < count; ++i)
        a->push(0, 1000000 + i * 40000, i % 25 == 0, 40000);
    recorder.start();
    // Follows the start at once, so the thread may not have taken a single packet yet. The stop
    // still has to wait until all 300 are in the file.
    recorder.stop();
    EXPECT_EQ(a->queued(), 0u);
    const std::vector<std::string> names = recordings(dir.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(packetsIn(dir / names[0]), count);
}

TEST(StreamRecorder, CmsSourceIsReadAndRemovedOnlyWhenARegularFile)
{
    TempDir dir;
    const std::string source = dir / "cms.json";
    {
        std::ofstream s(source);
        s << "{\"a\":1}";
    }
    StreamRecorder plain;
    // Reading consumes the source: its text goes to the recorder and the file is removed.
    plain.setCmsData(source);
    EXPECT_EQ(plain.cmsData(), "{\"a\":1}");
    EXPECT_FALSE(exists(source));

    // A link is neither read nor removed, and neither is its target.
    const std::string target = dir / "secret";
    {
        std::ofstream s(target);
        s << "secret";
    }
    // The path is free again because the first recorder removed the file; symlink fails on a name
    // that exists.
    ASSERT_EQ(symlink(target.c_str(), source.c_str()), 0);
    StreamRecorder linked;
    linked.setCmsData(source);
    EXPECT_EQ(linked.cmsData(), "");
    EXPECT_TRUE(exists(source));
    EXPECT_EQ(readFile(target), "secret");

    // Missing file: nothing, no error.
    StreamRecorder missing;
    missing.setCmsData(dir / "none");
    EXPECT_EQ(missing.cmsData(), "");
}

namespace {

// Seconds of the first video packet of a file.
double firstVideoTime(const std::string& path)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0)
        return -1;
    // Stays -1 when the file holds no video packet, which no time expected by the tests comes
    // near.
    double t = -1;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) == 0) {
        AVStream* st = ctx->streams[pkt->stream_index];
        // Kept in a variable because av_packet_unref resets the packet, and its stream index with
        // it, before the loop decides whether to stop.
        bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        if (video)
            t = pkt->pts * av_q2d(st->time_base);
        av_packet_unref(pkt);
        if (video)
            break;
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return t;
}

} // namespace

TEST(StreamRecorder, ContinuousTimestampsCarryOnAcrossFiles)
{
    for (bool continuous : {false, true}) {
        TempDir dir;
        StreamRecorder recorder;
        auto a = addVideoInput(recorder, dir.path);
        recorder.setContinuousTimestamps(continuous);
        // Ten packets for the first file, then a reset before the rest.
        int64_t t = 5000000;
        // The time is raised before each push, so the first file covers 5.04 s to 5.40 s and the
        // second starts at 5.44 s.
        for (int i = 0; i < 10; ++i)
            a->push(0, t += 40000, true, 40000);
        recorder.start();
        // Waiting before the reset puts the switch between the tenth and the eleventh packet.
        waitFor([&] { return a->drained(); });
        recorder.reset();
        for (int i = 0; i < 10; ++i)
            a->push(0, t += 40000, true, 40000);
        waitFor([&] { return a->drained(); });
        recorder.stop();
        std::vector<std::string> names = recordings(dir.path);
        ASSERT_EQ(names.size(), 2u) << continuous;
        EXPECT_NEAR(firstVideoTime(dir / names[0]), 0.0, 0.001);
        // With continuous times the second file keeps the origin of the first: 5.44 - 5.04 = 0.4
        // s. Otherwise its own first key frame is its zero.
        EXPECT_NEAR(firstVideoTime(dir / names[1]), continuous ? 0.4 : 0.0, 0.001) << continuous;
    }
}

TEST(StreamRecorder, ASourceGoingBackInTimeEndsTheRecordingAtItsFirstPacket)
{
    // 10 frames from 5 s, then the source starts again at 1 s: inside a
    // file, or as the first frame of the next one. Times equal to the last
    // go on in the same file (matroska takes equal times).
    const int64_t last = 5000000 + 9 * 40000;
    struct Case {
        const char* name;
        bool continuous;
        bool at_switch;
        bool fails;
        int64_t again;
        int64_t step;
    } cases[] = {
        {"inside a file", false, false, true, 1000000, 40000},
        {"inside a file, continuous timestamps", true, false, true, 1000000, 40000},
        {"at a switch, the new file on the new times", false, true, false, 1000000, 40000},
        {"at a switch, before the origin of continuous timestamps", true, true, true, 1000000, 40000},
        {"times equal to the last", false, false, false, last, 0},
    };
    // The first ten frames end at 5.36 s. After a switch a file with its own origin simply takes 1
    // s as its zero. With continuous timestamps the origin stays at 5 s, so 1 s would lie at -4 s
    // and the recording has to fail even though a new file was due.
    for (const Case& c : cases) {
        TempDir dir;
        StreamRecorder recorder;
        auto a = addVideoInput(recorder, dir.path);
        recorder.setFormat("matroska", "mkv");
        recorder.setContinuousTimestamps(c.continuous);
        for (int i = 0; i < 10; ++i)
            a->push(0, 5000000 + i * 40000, true, 40000);
        recorder.start();
        waitFor([&] { return a->drained(); });
        // Asked for before the second batch is pushed, so the first frame of that batch is the one
        // that would open the next file.
        if (c.at_switch)
            recorder.reset();
        for (int i = 0; i < 10; ++i)
            a->push(0, c.again + i * c.step, true, 40000);
        if (c.fails) {
            waitFor([&] { return !recorder.isRunning(); });
            // Nobody has called stop yet, so the thread must have ended because of the jump.
            EXPECT_FALSE(recorder.isRunning()) << c.name;
            // Nothing after the jump's first packet was taken.
            EXPECT_GE(a->queued(), 9u) << c.name;
        } else {
            waitFor([&] { return a->drained(); });
        }
        recorder.stop();
        EXPECT_EQ(recorder.failed(), c.fails) << c.name;
        const std::vector<std::string> names = recordings(dir.path);
        // Two files only where the switch succeeded. When the jump comes at a switch and fails,
        // the file that was due is not left behind.
        ASSERT_EQ(names.size(), c.at_switch && !c.fails ? 2u : 1u) << c.name;
        // The condition before the question mark covers both flags, so 20 is expected only for the
        // equal times, where both batches share one file.
        EXPECT_EQ(packetsIn(dir / names[0]), c.fails || c.at_switch ? 10 : 20) << c.name;
        if (c.at_switch && !c.fails) {
            EXPECT_EQ(packetsIn(dir / names[1]), 10) << c.name;
            EXPECT_NEAR(firstVideoTime(dir / names[1]), 0.0, 0.001) << c.name;
        }
    }
}

TEST(StreamRecorder, ASourceLeapingForwardEndsTheRecordingAtItsFirstPacket)
{
    // 10 frames from 5 s, then the source leaps an hour ahead: inside a
    // file, or on the key frame opening the next one.
    struct Case {
        const char* name;
        bool continuous;
        bool at_switch;
        bool fails;
    } cases[] = {
        {"inside a file", false, false, true},
        {"at a switch, the new file on the new times", false, true, false},
        {"at a switch, continuing the times of the first file", true, true, true},
    };
    // The leap matters only where the new times have to fit the old ones: inside a file, or after
    // a switch that keeps the first file's origin. A file with its own origin starts at zero on
    // the new times, so the middle case goes on although its opening packet carries the leap.
    for (const Case& c : cases) {
        TempDir dir;
        StreamRecorder recorder;
        auto a = addVideoInput(recorder, dir.path);
        recorder.setContinuousTimestamps(c.continuous);
        for (int i = 0; i < 10; ++i)
            a->push(0, 5000000 + i * 40000, true, 40000);
        recorder.start();
        waitFor([&] { return a->drained(); });
        if (c.at_switch)
            recorder.reset();
        for (int i = 0; i < 10; ++i) {
            // The finding travels with the packet: the first of the ten carries the text and the
            // others carry null, so only that first one can end the recording. Its time is 5 s
            // plus one hour, 3605 s.
            const char* leap = i == 0 ? "a: the time of stream 0 jumps forward" : nullptr;
            a->push(0, 3605000000LL + i * 40000, true, 40000, 100, leap);
        }
        if (c.fails) {
            waitFor([&] { return !recorder.isRunning(); });
            EXPECT_FALSE(recorder.isRunning()) << c.name;
            // Its first packet was taken, and nothing after it.
            EXPECT_GE(a->queued(), 9u) << c.name;
        } else {
            waitFor([&] { return a->drained(); });
        }
        recorder.stop();
        EXPECT_EQ(recorder.failed(), c.fails) << c.name;
        const std::vector<std::string> names = recordings(dir.path);
        ASSERT_EQ(names.size(), c.fails ? 1u : 2u) << c.name;
        // Ten in every case: the leaping packet must not reach the first file, even though it was
        // taken from the queue.
        EXPECT_EQ(packetsIn(dir / names[0]), 10) << c.name;
        if (!c.fails) {
            EXPECT_EQ(packetsIn(dir / names[1]), 10) << c.name;
            EXPECT_NEAR(firstVideoTime(dir / names[1]), 0.0, 0.001) << c.name;
        }
    }
}

namespace {

// Its reader delivers one packet just after the recording thread found the
// queue empty: between the switch's look at the head and the write.
struct LateArrivalInput : FakeInput {
    using FakeInput::FakeInput;
    std::atomic<bool> armed{false};
    // Set after the push, so a test that sees it true knows that the late packet has been queued.
    std::atomic<bool> delivered{false};
    int64_t late_us = 0;
    bool late_key = false;
    bool headIsVideoKeyFrame() override
    {
        // The answer is worked out before the push and returned after it. The recording thread is
        // thus told about an empty queue while a packet is already waiting when it goes on to
        // write.
        const bool key = FakeInput::headIsVideoKeyFrame();
        // The exchange disarms it in the same step, so the packet is delivered once however often
        // the head is looked at.
        if (queued() == 0 && armed.exchange(false)) {
            push(0, late_us, late_key, 40000);
            delivered = true;
        }
        return key;
    }
};

} // namespace

TEST(StreamRecorder, PendingSwitchLeavesALateKeyFrameToTheNextFile)
{
    struct Case {
        const char* name;
        bool late_key;
        int first_file; // packets
        int second_file;
    } cases[] = {
        {"late key frame opens the next file", true, 5, 4},
        {"late non-key frame still goes to the current one", false, 6, 3},
    };
    // Nine packets in all: five, the late one and three more. A late key frame opens the second
    // file, giving 5 and 4. A late non-key frame cannot open one, so it joins the first, and the
    // next key frame starts the second, giving 6 and 3.
    for (const Case& c : cases) {
        TempDir dir;
        StreamRecorder recorder;
        auto a = std::make_shared<LateArrivalInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}});
        recorder.addInput(a);
        recorder.setOutputDir(dir.path);
        recorder.setFormat("nut", "nut");
        int64_t t = 1000000;
        for (int i = 0; i < 5; ++i)
            a->push(0, t += 40000, i == 0, 40000);
        recorder.start();
        waitFor([&] { return a->drained(); });
        a->late_us = t += 40000;
        a->late_key = c.late_key;
        // Armed after the two plain fields are filled in: the atomic store makes them visible to
        // the recording thread. It also comes before the reset, so the packet is ready when the
        // switch looks at the head.
        a->armed = true;
        recorder.reset();
        // The queue was already empty before the late packet came, so waiting for that alone could
        // end too early.
        waitFor([&] { return a->delivered && a->drained(); });
        // The switch then happens at the next key frame.
        for (int i = 0; i < 3; ++i)
            a->push(0, t += 40000, !c.late_key && i == 0, 40000);
        waitFor([&] { return a->drained(); });
        recorder.stop();
        const std::vector<std::string> names = recordings(dir.path);
        ASSERT_EQ(names.size(), 2u) << c.name;
        EXPECT_EQ(packetsIn(dir / names[0]), c.first_file) << c.name;
        EXPECT_EQ(packetsIn(dir / names[1]), c.second_file) << c.name;
        EXPECT_NEAR(firstVideoTime(dir / names[1]), 0.0, 0.001) << c.name;
    }
}

namespace {

// Counts how often the recording thread looks for packets.
struct CountingInput : FakeInput {
    using FakeInput::FakeInput;
    // Atomic because the recording thread counts while the test reads.
    std::atomic<int> pops{0};
    std::shared_ptr<Packet> popPacket() override
    {
        ++pops;
        return FakeInput::popPacket();
    }
};

} // namespace

TEST(StreamRecorder, WaitsForPacketsInsteadOfPolling)
{
    TempDir dir;
    StreamRecorder recorder;
    auto a = std::make_shared<CountingInput>("a", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}});
    recorder.addInput(a);
    recorder.setOutputDir(dir.path);
    recorder.setFormat("nut", "nut");
    int64_t t = 1000000;
    a->push(0, t, true, 40000);
    recorder.start();
    // Waits for the recording to appear as well as for the empty queue, so that the opening of the
    // file does not add to the count taken below.
    waitFor([&] { return a->queued() == 0 && !recordings(dir.path).empty(); });
    ASSERT_EQ(a->queued(), 0u);

    // A quiet second: the thread sleeps, whatever the machine's speed.
    const int before = a->pops;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Leaves room for a few timed wake-ups. A loop that polled every 5 ms would come to about 200
    // in that second.
    EXPECT_LT(a->pops - before, 20);

    // New packets wake it.
    for (int i = 0; i < 3; ++i)
        a->push(0, t += 40000, false, 40000);
    // No reset or stop comes before this wait, so only the pushes can give the sleeping thread
    // something to do.
    waitFor([&] { return a->queued() == 0; });
    EXPECT_EQ(a->queued(), 0u);
    recorder.stop();
}

TEST(InputStream, ReadsIntoTheSamePacketsOnceTheyAreLetGo)
{
    // A rawpacket file of 60 packets, each payload filled with its number.
    TempDir dir;
    const int count = 60;
    {
        auto src = std::make_shared<FakeInput>("src", std::vector<StreamSpec>{{AVMEDIA_TYPE_VIDEO, kVideoTb}});
        // The sizes run from 100 to 159, so a lost, repeated or swapped packet shows at once when
        // the file is read.
        for (int i = 0; i < count; ++i)
            src->push(0, 1000000 + i * 40000, true, 40000, 100 + i);
        std::string cms;
        RecordingFile file(dir.path, "src.rawpacket", "rawpacket", nullptr, cms, Inputs{src}, 0);
        // Goes on until a write reports nothing done and the queue is empty; the block then closes
        // the file before it is read.
        while (file.write(nullptr) || src->queued() > 0) {
        }
    }
    // Payloads are 0x55 bytes from the fake: each packet is told by its size.
    InputStream input(dir / "src.rawpacket");
    input.start();
    // Weak pointers do not keep a packet in use, so the reader may fill it again. An address seen
    // twice therefore means a reused packet, not a new one that landed in freed memory.
    std::vector<std::weak_ptr<Packet>> seen; // keeps every packet's memory from being handed out again
    std::set<const Packet*> objects;
    int64_t origin = 0; // the file's wall-clock start
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With the deadline a stalled reader fails the count below instead of hanging the test.
    while (int(seen.size()) < count && std::chrono::steady_clock::now() < deadline) {
        std::shared_ptr<Packet> p = input.popPacket();
        if (!p) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int i = int(seen.size());
        ASSERT_EQ(p->size(), 100 + i);
        // A reused packet must hold exactly the new payload, with nothing left over from its last
        // use.
        EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->size()), std::vector<uint8_t>(size_t(100 + i), 0x55));
        if (i == 0)
            origin = p->pts();
        // Only the distance from the first packet is compared, since the start depends on the
        // clock when the file is read.
        EXPECT_EQ(p->pts() - origin, i * 40000);
        // The only strong reference held here is p, which ends with each pass of the loop and lets
        // the packet go back for reuse.
        seen.push_back(p);
        objects.insert(p.get());
    }
    input.stop();
    ASSERT_EQ(int(seen.size()), count);
    // A handful of packets go round, however long the input.
    EXPECT_LE(objects.size(), 20u);
}
