// The media source on real channels: the feeder tool as a writer process, and
// an in-process writer where exact timestamps matter.
#include <QAudioBuffer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "audiolevel.h"
#include "libshm.h"
#include "mediasource.h"
#include "shmemvideobuffer.h"
#include "test_picture.h"
#include "shmchannel.h"
#include "testutil.h"
#include "videotimeline.h"

extern "C" {
#include <libavutil/time.h>
}

// Counts attempts to open each channel's shared-memory object for reading.
namespace {
// Guards g_opens, since shared-memory opens can come from more than one thread.
std::mutex g_opensMutex;
// Keyed by the full object name with its leading slash. Counts are never reset, so a test needs a
// channel name of its own to get a meaningful number.
std::map<std::string, int> g_opens;
} // namespace

// Takes the place of the C library's shm_open for this process, counts the call and passes it on.
// The count goes up before the real call, so a failed attempt on a channel that does not exist is
// counted too.
extern "C" int shm_open(const char* name, int oflag, mode_t mode)
{
    using Fn = int (*)(const char*, int, mode_t);
    // RTLD_NEXT finds the definition after this one in the search order; a plain lookup by name
    // could return this function and recurse. The static is initialised once, even with several
    // threads calling.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "shm_open"));
    // Calls with O_CREAT are left out, so a writer creating its object in this process does not
    // add to the count. The null test protects the map lookup, which builds a std::string from the
    // name.
    if (!(oflag & O_CREAT) && name) {
        std::lock_guard<std::mutex> lock(g_opensMutex);
        g_opens[name]++;
    }
    return real(name, oflag, mode);
}

namespace {

using namespace std::chrono_literals;

// Returns 0 for a channel nobody tried to open, because the map lookup inserts a zero entry.
int opensOf(const std::string& channel)
{
    std::lock_guard<std::mutex> lock(g_opensMutex);
    return g_opens["/morvane-shm-" + channel];
}

// Polls cond every 10 ms until it holds or the timeout has passed. The condition is tested before
// the clock, so it runs at least once; it may run many times, so callers that change state in it
// must allow for repeats. A call of cond that blocks is not interrupted.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Address ranges of this process's mappings of a channel.
std::vector<std::pair<uintptr_t, uintptr_t>> channelMappings(const std::string& channel)
{
    // Each line of the maps file starts with "start-end" in hex and finishes with the mapped path.
    // Matching on a substring still finds an object that has been unlinked, which Linux lists with
    // " (deleted)" after the path, but it also matches channels whose names merely begin with this
    // one.
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const std::string object = "/dev/shm/morvane-shm-" + channel;
    while (std::getline(maps, line)) {
        if (line.find(object) == std::string::npos)
            continue;
        uintptr_t start = 0, end = 0;
        char dash = 0;
        // For a line starting "7f10a000-7f10c000", the first number stops at the dash, the char
        // takes the dash, and the second number stops at the space.
        std::istringstream in(line);
        in >> std::hex >> start >> dash >> end;
        ranges.push_back({start, end});
    }
    return ranges;
}

// The whole block from p to p + length must lie in a single range; one that runs across two
// adjacent mappings counts as outside.
bool inside(const void* p, size_t length, const std::vector<std::pair<uintptr_t, uintptr_t>>& ranges)
{
    const auto a = reinterpret_cast<uintptr_t>(p);
    for (const auto& r : ranges)
        if (a >= r.first && a + length <= r.second)
            return true;
    return false;
}

// The frame as the lock record the feeder's picture check expects.
shm_video_buffer_t recordOf(const QVideoFrame& f)
{
    // The frame must be mapped while the record is in use: bits() and bytesPerLine() give nothing
    // useful otherwise, and the record only borrows the plane pointers. Fields not set here stay
    // zero.
    shm_video_buffer_t r{};
    r.width = f.width();
    r.height = f.height();
    r.timestamp = f.startTime();
    for (int i = 0; i < 3; i++) {
        r.data[i] = const_cast<uint8_t*>(f.bits(i));
        r.linesize[i] = f.bytesPerLine(i);
    }
    return r;
}

// Runs a feeder process as the writer of a uniquely named channel and a MediaSource in this
// process as its reader. A test calls startFeeder first with its options; TearDown then takes both
// ends apart, whether or not the test passed.
class FeederTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testutil::ensureApplication(); }

    // The options go before the channel name, which is the feeder's last argument. The function
    // returns void because ASSERT_TRUE needs that.
    void startFeeder(std::vector<std::string> args)
    {
        channel = testutil::uniqueChannel("feed");
        std::vector<std::string> argv{SHM_FEED};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(channel);
        feeder = std::make_unique<testutil::Child>(argv);
        source = std::make_unique<MediaSource>(QString::fromStdString(channel));
        // The child needs time to create the channel, so open() is retried on every poll. Waiting
        // for two timestamps means that frames have been committed by the time the test body
        // continues.
        ASSERT_TRUE(waitFor([&] { return source->open() && source->getVideoStatus().timestamps.size() >= 2; }))
            << "feeder channel never came up";
    }
    // The reader goes first, then the child, and the channel is removed last. Resetting an empty
    // pointer does nothing, which matters for a test that has released the source.
    void TearDown() override
    {
        source.reset();
        feeder.reset();
        testutil::removeChannel(channel);
    }

    std::string channel;
    std::unique_ptr<testutil::Child> feeder;
    std::unique_ptr<MediaSource> source;
};

// Shows that a grabbed frame is not a copy: its plane addresses must fall inside this process's
// mapping of the channel.
TEST_F(FeederTest, FramesPointIntoTheSharedMemory)
{
    startFeeder({"-s", "640x360", "-r", "50"});
    const QVideoFrame frame = source->grabVideo();
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(frame.size(), QSize(640, 360));
    EXPECT_EQ(frame.pixelFormat(), QVideoFrame::Format_YUV420P);
    EXPECT_EQ(frame.fieldType(), QVideoFrame::ProgressiveFrame);
    EXPECT_EQ(frame.metaData("shmname").toByteArray(), QByteArray::fromStdString(channel));
    // Timestamps are wall-clock microseconds, so this allows one second either way.
    EXPECT_LT(std::llabs(frame.startTime() - av_gettime()), 1000000);

    // Copies of a QVideoFrame share one buffer, so mapping the copy maps the grabbed frame's data;
    // the const original cannot be mapped itself.
    QVideoFrame copy = frame;
    ASSERT_TRUE(copy.map(QAbstractVideoBuffer::ReadOnly));
    EXPECT_EQ(copy.planeCount(), 3);
    const auto ranges = channelMappings(channel);
    ASSERT_FALSE(ranges.empty());
    // In YUV420P the two chroma planes have half the rows of the luma plane, hence 360 rows here
    // and 180 for planes 1 and 2.
    EXPECT_TRUE(inside(copy.bits(0), size_t(copy.bytesPerLine(0)) * 360, ranges));
    EXPECT_TRUE(inside(copy.bits(1), size_t(copy.bytesPerLine(1)) * 180, ranges));
    EXPECT_TRUE(inside(copy.bits(2), size_t(copy.bytesPerLine(2)) * 180, ranges));
    // 230400 bytes of luma plus two chroma planes of 57600 make 345600.
    EXPECT_EQ(copy.mappedBytes(), 640 * 360 * 3 / 2);
    EXPECT_TRUE(testpicture::check(recordOf(copy), testpicture::Ramp(640))) << "not the feeder's picture";
    copy.unmap();
    // Mapping for writing is refused: the frame belongs to the writer.
    EXPECT_FALSE(copy.map(QAbstractVideoBuffer::ReadWrite));
}

TEST_F(FeederTest, ImagesAudioAndStatus)
{
    startFeeder({"-s", "640x360", "-r", "50"});
    // The 640x360 picture has to fit the 320x320 box with its shape kept: halving the width to 320
    // gives a height of 180.
    source->setRequestedImageSize({320, 320}, true, false);
    const QImage image = source->grabImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(320, 180));
    EXPECT_EQ(image.text("shmname"), QString::fromStdString(channel));
    const qint64 pts = image.text("pts").toLongLong();
    EXPECT_LT(std::llabs(pts - av_gettime()), 1000000);

    const MediaSource::VideoStatus status = source->getVideoStatus();
    ASSERT_GE(status.timestamps.size(), 2);
    EXPECT_TRUE(std::is_sorted(status.timestamps.begin(), status.timestamps.end()));
    // The writer's smoothed interval starts at the first gap, which a loaded
    // machine stretches; it settles on the frame rate within a few dozen frames.
    EXPECT_TRUE(waitFor([&] { return std::llabs(source->getVideoStatus().frameInterval - 20000) <= 5000; }, 5s))
        << source->getVideoStatus().frameInterval;

    // 48 kHz stereo: 100 ms is 4800 frames; the 1 kHz tone at -12 dBFS.
    EXPECT_EQ(source->getDefaultSamplesCount(), 4800u);
    // A grab is invalid while fewer frames are held than asked for, so this waits until the feeder
    // has written 100 ms.
    ASSERT_TRUE(waitFor([&] { return source->grabAudio(4800).isValid(); }, 5s));
    // The feeder keeps writing, so the newest timestamp is read on both sides of the grab. The
    // audio should start 100000 us before some value between the two, with 50000 us of slack at
    // each end.
    const qint64 newestBefore = source->getAudioLastTimestamp();
    const QAudioBuffer audio = source->grabAudio(4800);
    const qint64 newestAfter = source->getAudioLastTimestamp();
    EXPECT_EQ(audio.frameCount(), 4800);
    EXPECT_EQ(audio.format().sampleRate(), 48000);
    EXPECT_EQ(audio.format().channelCount(), 2);
    EXPECT_EQ(audio.format().sampleSize(), 16);
    // The newest 100 ms when it was taken, however much the feeder wrote
    // around the grab on a loaded machine.
    EXPECT_GE(audio.startTime(), newestBefore - 100000 - 50000);
    EXPECT_LE(audio.startTime(), newestAfter - 100000 + 50000);
    const AudioLevels levels = getRmsMaxDecibels(audio);
    ASSERT_EQ(levels.size(), 2);
    for (const AudioLevel& l : levels) {
        // A peak of -12.04 dB is a quarter of full scale, and the RMS of a sine lies 3.01 dB below
        // its peak, which gives -15.05.
        EXPECT_NEAR(l.rms, -15.05, 0.3);
        EXPECT_NEAR(l.max, -12.04, 0.3);
    }

    // The combined request: the frame first, then audio from the frame's time.
    QStringList order;
    qint64 frameTime = 0, audioTime = 0;
    QObject::connect(source.get(), &MediaSource::videoReady, [&](const QVideoFrame& f) {
        order << (f.isValid() ? "video" : "no video");
        frameTime = f.startTime();
    });
    QObject::connect(source.get(), &MediaSource::audioReady, [&](const QAudioBuffer& b) {
        order << (b.isValid() ? "audio" : "no audio");
        audioTime = b.startTime();
    });
    // The list is cleared on each try, so only the signals of one request are compared, and a try
    // made before enough audio was there does not spoil the next. The comparison right after the
    // call relies on both signals being emitted before it returns.
    ASSERT_TRUE(waitFor([&] {
        order.clear();
        source->requestVideoAudio();
        return order == QStringList{"video", "audio"};
    }, 5s)) << order.join(",").toStdString();
    // From the frame's time, or ending at the newest audio when the frame is the newest.
    EXPECT_LE(audioTime, frameTime);
    // When the audio has to end at its newest sample, 100 ms of it starts 100000 us before that;
    // the other 50000 us allow for audio lagging behind the frame.
    EXPECT_GE(audioTime, frameTime - 150000);
}

TEST_F(FeederTest, HeldFrameSurvivesAReopenWithANewSize)
{
    startFeeder({"-s", "640x360,320x240", "-r", "50"});
    // Held without being mapped until the writer has changed size, so the later map() has to work
    // on the old memory.
    QVideoFrame held = source->grabVideo();
    ASSERT_TRUE(held.isValid());
    feeder->signal(SIGUSR1);
    // The reported size and the size of a grabbed frame are waited for separately, as the channel
    // can have its new size before a frame of that size is committed.
    ASSERT_TRUE(waitFor([&] { return source->getVideoFrameSize() == QSize(320, 240); }));
    ASSERT_TRUE(waitFor([&] { return source->grabVideo().size() == QSize(320, 240); }));
    ASSERT_TRUE(held.map(QAbstractVideoBuffer::ReadOnly));
    EXPECT_EQ(held.size(), QSize(640, 360));
    EXPECT_TRUE(testpicture::check(recordOf(held), testpicture::Ramp(640)));
    held.unmap();
}

TEST_F(FeederTest, HeldFrameSurvivesTheWriter)
{
    startFeeder({"-s", "320x240", "-r", "50", "-a", "0"});
    QVideoFrame held = source->grabVideo();
    ASSERT_TRUE(held.isValid());
    EXPECT_EQ(feeder->stop(), 0);
    // Within a second the channel is found gone; the held frame stays readable.
    ASSERT_TRUE(waitFor([&] { return source->getVideoFrameSize() == QSize(-1, -1); }, 3s));
    EXPECT_FALSE(source->grabVideo().isValid());
    ASSERT_TRUE(held.map(QAbstractVideoBuffer::ReadOnly));
    EXPECT_TRUE(testpicture::check(recordOf(held), testpicture::Ramp(320)));
    held.unmap();
    // The source has given up the channel by now, so this frame is the last user of the old
    // mapping, and dropping it must unmap the memory.
    held = QVideoFrame();
    EXPECT_TRUE(channelMappings(channel).empty()) << "the last frame released the old handle";
}

TEST_F(FeederTest, RealtimeWindowRejectsOldFrames)
{
    startFeeder({"-s", "160x120", "-r", "50", "-a", "0"});
    // The window is in milliseconds relative to now, while frame timestamps are microseconds:
    // frames from 500 ms old to 100 ms ahead pass.
    source->setRealtimeSyncRange(-500, 100);
    ASSERT_TRUE(source->grabVideo().isValid());
    feeder->signal(SIGSTOP); // the newest frame ages
    // 700 ms without a new frame puts the newest one beyond the 500 ms limit.
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(source->grabVideo().isValid());
    EXPECT_TRUE(source->grabImage().isNull());
    // A range of 0, 0 turns the window off, so the same stale frame is accepted again. That shows
    // the refusals above came from its age and not from a lost channel.
    source->setRealtimeSyncRange(0, 0);
    EXPECT_TRUE(source->grabVideo().isValid());
    source->setRealtimeSyncRange(-500, 100);
    feeder->signal(SIGCONT);
    EXPECT_TRUE(waitFor([&] { return source->grabVideo().isValid(); }, 5s));
}

TEST_F(FeederTest, TimelineDrivesTheSource)
{
    startFeeder({"-s", "160x120", "-r", "25", "-a", "0"});
    // Ownership moves to the shared pointer and the fixture's source is left empty, so TearDown
    // has nothing to close there.
    auto shared = QSharedPointer<MediaSource>(source.release());
    std::atomic<int> frames{0};
    std::mutex m;
    std::vector<qint64> at; // the wall clock each tick read: its stamp plus the read offset
    {
        // Declared after the counters, the mutex and the vector that its slots use, and in an
        // inner block, so it is destroyed before them.
        VideoTimeline timeline(shared, 25, 1);
        QObject::connect(&timeline, &VideoTimeline::tick, shared.data(), &MediaSource::requestVideo,
                         Qt::DirectConnection);
        // With a direct connection the lambda runs in the thread that emits the tick, so the
        // vector needs the mutex.
        QObject::connect(&timeline, &VideoTimeline::tick, &timeline, [&](qint64 ts) {
            std::lock_guard<std::mutex> lock(m);
            at.push_back(ts + timeline.readOffset());
        }, Qt::DirectConnection);
        QObject::connect(shared.data(), &MediaSource::videoReady, [&](const QVideoFrame& f) {
            if (f.isValid())
                frames++;
        });
        const auto started = std::chrono::steady_clock::now();
        timeline.start();
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(m);
            return at.size() >= 30;
        }, 20s));
        timeline.stop();
        // Measured after stop(), so the time covers every tick counted. A run of 1.2 s allows at
        // most 1.2 * 25 + 2 = 32 ticks.
        const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::lock_guard<std::mutex> lock(m);
        // 25 a second: never more ticks than its schedule has slots (a
        // loaded machine only makes them fewer), and most one period (40 ms)
        // after the one before, a late tick's lateness shortening the next
        // gap as much; a timeline at half the rate spaces every one by two
        // periods whatever the machine does.
        EXPECT_LE(at.size(), ran * 25 + 2);
        // Counts gaps strictly between 20 and 60 ms. At half the rate the gaps would be 80 ms, 40
        // ms off, and none would count. With 30 ticks there are 29 gaps, and more than 14 must
        // qualify.
        size_t one = 0;
        for (size_t i = 1; i < at.size(); i++)
            one += std::llabs(at[i] - at[i - 1] - 40000) < 20000;
        EXPECT_GT(one, (at.size() - 1) / 2) << "of " << at.size() - 1 << " gaps within 20 ms of 40 ms";
        // each asking the source for a frame
        EXPECT_GE(frames.load(), int(at.size()) - 2);
    }
}

TEST(MediaSourceMissing, ReopensAtMostOnceASecond)
{
    testutil::ensureApplication();
    const std::string channel = testutil::uniqueChannel("missing");
    MediaSource source(QString::fromStdString(channel));
    EXPECT_FALSE(source.open());
    EXPECT_EQ(opensOf(channel), 1);
    const auto start = std::chrono::steady_clock::now();
    int calls = 0;
    // Every call in the loop needs the channel and may try to open it, so thousands of calls must
    // still lead to only a few attempts. They also pin down what each getter returns while the
    // channel is missing.
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        EXPECT_FALSE(source.grabVideo().isValid());
        EXPECT_TRUE(source.grabImage().isNull());
        EXPECT_FALSE(source.grabAudio(100).isValid());
        EXPECT_EQ(source.getVideoFrameSize(), QSize(-1, -1));
        EXPECT_TRUE(source.getVideoStatus().timestamps.isEmpty());
        EXPECT_FALSE(source.getAudioFormat().isValid());
        EXPECT_EQ(source.getDefaultSamplesCount(), 0u);
        calls++;
        std::this_thread::sleep_for(1ms);
    }
    // Makes sure the loop really pressed the source often enough for the count of opens to mean
    // something.
    EXPECT_GT(calls, 200);
    // The open above, then one attempt per second: at 1 s and 2 s.
    EXPECT_GE(opensOf(channel), 2);
    // The expected total is 3; the bounds of 2 and 4 leave room for timing, and the lower one
    // proves that retries do happen.
    EXPECT_LE(opensOf(channel), 4);
}

// ---- exact timestamps: an in-process writer ----

TEST(MediaSourceExact, FrameRateRequests)
{
    testutil::ensureApplication();
    struct Case {
        unsigned num, den;
        double fps; // used when num is 0 and fps is non-zero
        int writerSees;
    };
    // A zero denominator, a negative rate and a rate far below one all reach the writer as 1,
    // while fractions become whole numbers: 29.97 gives 30 and 12.5 gives 13.
    const Case cases[] = {{0, 0, 0, 1},        {30, 0, 0, 1},       {25, 1, 0, 25},
                          {0, 0, 29.97, 30},   {0, 0, 12.5, 13},    {0, 0, -5, 1},
                          {0, 0, 0.0004, 1}};
    for (const Case& c : cases) {
        // A new channel for each case keeps the rate asked by one reader from showing up in the
        // next case.
        testutil::Channel ch(64, 48, 0, "fps");
        MediaSource source(QString::fromStdString(ch.name));
        ASSERT_TRUE(source.open());
        if (c.fps != 0)
            source.setVideoFrameRate(c.fps);
        else
            source.setVideoFrameRate(c.num, c.den);
        EXPECT_EQ(ch.readerFps(), c.writerSees) << c.num << "/" << c.den << " " << c.fps;
    }
    // A rate set while the channel is missing goes out when it opens.
    const std::string later = testutil::uniqueChannel("later");
    MediaSource source(QString::fromStdString(later));
    // 50/2 must reach the writer as 25. There is no writer yet, so the source has to remember the
    // rate.
    source.setVideoFrameRate(50, 2);
    EXPECT_FALSE(source.open());
    shm_writer_t* w = shm_writer_create(later.c_str(), 4, 10, 2);
    ASSERT_EQ(shm_writer_open(w, 64, 48, SHM_PIXEL_FORMAT_I420, 0), 0);
    // This follows the failed open() at once, so an explicit open must not be held back by the
    // one-second limit on automatic retries.
    ASSERT_TRUE(source.open());
    int fps = -1;
    shm_writer_check(w, &fps, nullptr, nullptr, nullptr);
    EXPECT_EQ(fps, 25);
    source.close();
    shm_writer_destroy(w);
    testutil::removeChannel(later);
}

TEST(MediaSourceExact, RealtimeWindowBounds)
{
    testutil::ensureApplication();
    testutil::Channel ch(64, 48, 0);
    const int64_t now = av_gettime();
    // One frame is 600 ms old, outside the -500 ms limit, and the other is 50 ms ahead, inside the
    // +100 ms limit. Delay only makes the first older, and the second stays inside the window for
    // another 550 ms.
    ch.commit(now - 600000, 1);
    ch.commit(now + 50000, 2);
    MediaSource source(QString::fromStdString(ch.name));
    ASSERT_TRUE(source.open());
    source.setRealtimeSyncRange(-500, 100);
    EXPECT_FALSE(source.grabVideo(now - 600000).isValid());
    const QVideoFrame future = source.grabVideo(now + 50000);
    ASSERT_TRUE(future.isValid());
    EXPECT_EQ(future.startTime(), now + 50000);
    source.setRealtimeSyncRange(0, 0);
    const QVideoFrame old = source.grabVideo(now - 600000);
    ASSERT_TRUE(old.isValid());
    EXPECT_EQ(old.startTime(), now - 600000);
}

TEST(MediaSourceExact, NoFrameLockedMapsNothing)
{
    testutil::ensureApplication();
    testutil::Channel ch(64, 48, 0);
    MediaSource source(QString::fromStdString(ch.name));
    ASSERT_TRUE(source.open());
    // The size comes from the open channel and is known before any frame has been committed.
    EXPECT_EQ(source.getVideoFrameSize(), QSize(64, 48));
    EXPECT_FALSE(source.grabVideo().isValid());
    EXPECT_TRUE(source.getVideoStatus().timestamps.isEmpty());

    // shm_reader_close is the deleter, so the reader is closed when the last holder of the handle
    // lets go, which includes the buffer below.
    auto handle = QSharedPointer<shm_reader_t>(shm_reader_open(ch.name.c_str()), shm_reader_close);
    ASSERT_TRUE(handle);
    ShmemVideoBuffer buffer(handle, 0);
    // A width of zero or less marks a record for which no frame was locked; map() must then report
    // 0 planes and leave the mode at NotMapped.
    EXPECT_LE(buffer.record().width, 0);
    int bytes = -1, lines[4] = {};
    uchar* data[4] = {};
    EXPECT_EQ(buffer.map(QAbstractVideoBuffer::ReadOnly, &bytes, lines, data), 0);
    EXPECT_EQ(buffer.mapMode(), QAbstractVideoBuffer::NotMapped);
}

TEST(MediaSourceExact, BufferAudioGrabsAreClampedToHeldAudio)
{
    testutil::ensureApplication();
    testutil::Channel ch(0, 0, 48000);
    // One second of audio starting 1.5 s ago ends about 500 ms ago. The realtime window near the
    // end of the test depends on this age.
    const int64_t t0 = av_gettime() - 1500000;
    for (int i = 0; i < 100; i++)
        ch.writeAudio(t0 + i * 10000, 480, i * 480); // 1 s of audio from t0
    // The last block starts at t0 + 990000 and lasts 10 ms, so the newest timestamp is the end of
    // the audio, not the start of the last block.
    const int64_t newest = t0 + 1000000;
    MediaSource source(QString::fromStdString(ch.name));
    ASSERT_TRUE(source.open());
    EXPECT_EQ(source.getAudioLastTimestamp(), newest);
    // No video on this channel.
    EXPECT_EQ(source.getVideoFrameSize(), QSize(-1, -1));
    EXPECT_FALSE(source.grabVideo().isValid());

    struct Case {
        int64_t wanted;
        int64_t start;
        int firstSample;
    };
    // A wanted time of 0 means the newest audio, a negative one counts back from the newest, and a
    // positive one is an absolute start. For -200000 the 100 ms end 200 ms before the newest, so
    // they start at newest - 300000, which is frame 48000 - 14400 = 33600.
    const Case cases[] = {
        {0, newest - 100000, 48000 - 4800},             // the newest frames
        {-200000, newest - 300000, 48000 - 3 * 4800},   // counted back from the newest
        {t0 - 10000000, t0, 0},                         // older than everything: from the oldest
        {t0 + 500000, t0 + 500000, 24000},              // inside
        {newest - 50000, newest - 100000, 48000 - 4800}, // past the newest: ends at the newest
    };
    for (const Case& c : cases) {
        const QAudioBuffer b = source.grabAudio(4800, c.wanted);
        ASSERT_TRUE(b.isValid()) << c.wanted - t0;
        EXPECT_EQ(b.startTime(), c.start) << c.wanted - t0;
        // The samples carry half their frame number, which stays within 16 bits for all 48000
        // frames, so the first sample tells where the grab began.
        EXPECT_NEAR(b.constData<qint16>()[0], c.firstSample / 2, 1) << c.wanted - t0;
        EXPECT_EQ(b.frameCount(), 4800);
    }
    EXPECT_FALSE(source.grabAudio(0, 0).isValid());
    EXPECT_FALSE(source.grabAudio(48001, 0).isValid()) << "more frames than are held";
    // Even the newest 4800 frames started about 600 ms ago, which is past the 500 ms limit.
    source.setRealtimeSyncRange(-500, 100);
    EXPECT_FALSE(source.grabAudio(4800, 0).isValid()) << "audio older than the window";
    source.setRealtimeSyncRange(0, 0);

    // The raw grab copies what is there, up to the frames asked.
    std::vector<short> raw(2 * 1000);
    // Only 10 ms lie between the start and the newest audio, so 480 of the 1000 frames asked for
    // are copied, beginning with frame 47520, whose sample is 23760.
    EXPECT_EQ(source.grabAudio(3, 1000, raw.data(), newest - 10000), 480u);
    EXPECT_EQ(raw[0], (48000 - 480) / 2);
    EXPECT_EQ(source.grabAudio(3, 1000, raw.data(), newest), 0u);
    EXPECT_EQ(source.grabAudio(9, 1000, raw.data(), t0), 0u) << "a selector the channel rejects";
}

TEST(MediaSourceExact, VideoWithoutAudio)
{
    testutil::ensureApplication();
    testutil::Channel ch(64, 48, 0);
    ch.commit(av_gettime());
    MediaSource source(QString::fromStdString(ch.name));
    // The source was never opened explicitly; the calls on it open the channel when they need it.
    // Without audio there is no default count.
    EXPECT_EQ(source.getDefaultSamplesCount(), 0u);
    source.setRequestedAudioSamplesCount(256);
    EXPECT_EQ(source.getDefaultSamplesCount(), 256u);
    // A count of 0 withdraws the request and brings back the channel's own default, here 0.
    source.setRequestedAudioSamplesCount(0);
    EXPECT_EQ(source.getDefaultSamplesCount(), 0u);
    QStringList order;
    QObject::connect(&source, &MediaSource::videoReady,
                     [&](const QVideoFrame& f) { order << (f.isValid() ? "video" : "no video"); });
    QObject::connect(&source, &MediaSource::imageReady,
                     [&](const QImage& i) { order << (i.isNull() ? "no image" : "image"); });
    QObject::connect(&source, &MediaSource::audioReady,
                     [&](const QAudioBuffer& b) { order << (b.isValid() ? "audio" : "no audio"); });
    source.requestVideoAudio();
    source.requestImageAudio();
    source.requestAudio();
    source.requestVideo(1);
    // Each request emits before it returns, and audio is announced even when there is none, so a
    // receiver waiting for the pair is not left hanging.
    EXPECT_EQ(order, (QStringList{"video", "no audio", "image", "no audio", "no audio", "video"}));
}

TEST(MediaSourceExact, ChannelWithoutVideoOrAudioStatusWhenClosed)
{
    testutil::ensureApplication();
    MediaSource source("morqt-never-there");
    EXPECT_EQ(source.name(), "morqt-never-there");
    const MediaSource::VideoStatus status = source.getVideoStatus();
    EXPECT_TRUE(status.timestamps.isEmpty());
    EXPECT_EQ(status.frameInterval, 0);
    EXPECT_EQ(status.intervalJitter, 0);
    QStringList order;
    QObject::connect(&source, &MediaSource::videoReady, [&](const QVideoFrame&) { order << "video"; });
    QObject::connect(&source, &MediaSource::imageReady, [&](const QImage&) { order << "image"; });
    source.requestVideoAudio();
    source.requestImageAudio();
    // The frame and the image are empty here, but their signals still arrive. audioReady is not
    // connected, so it adds nothing to the list.
    EXPECT_EQ(order, (QStringList{"video", "image"})) << "requests always emit";
}

} // namespace
