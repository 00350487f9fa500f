/*
 * Runs mmffmpeg::FormatContext against small media files made on the spot and compares what it
 * returns with an independent source: ffprobe's listing, a second reader, or a list recorded while
 * writing a file. The fixture's suite set-up creates the shared temporary directory and its clips
 * before the first test, and Matroska files with a chosen time origin are made on request. A test
 * sets the URL, opens the input, then reads, seeks, decodes or moves the context. Expected packet
 * times are microseconds with the origin added. The interrupt tests use a loopback TCP peer and a
 * second thread instead of files.
 */
#include <mmffmpeg/formatcontext.h>

#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <ffext.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

using mmffmpeg::FormatContext;
using mmffmpeg::Packet;
using mmffmpeg::Timestamp;

namespace {

// Created and deleted by the suite set-up and tear-down below. It is null outside them, so the
// path helpers may be called from FormatContextTest tests but not from the plain TEST cases.
fixtures::TempDir* gDir = nullptr;

std::string tsFile()
{
    return gDir->file("av.ts");
}

std::string mp4File()
{
    return gDir->file("av.mp4");
}

// A Matroska MJPEG file carrying the given "timeorigin" value.
std::string mkvWithOrigin(const std::string& origin)
{
    std::string path = gDir->file("origin-" + origin + ".mkv");
    // The origin is part of the file name, so tests that ask for the same value share one file and
    // ffmpeg runs once for it. Its five frames at 25 fps lie at 0, 40, 80, 120 and 160 ms before
    // the origin is added.
    if (access(path.c_str(), R_OK) != 0)
        fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "5", "-c:v", "mjpeg",
                          "-pix_fmt", "yuvj420p", "-metadata", "timeorigin=" + origin, path});
    return path;
}

class FormatContextTest : public ::testing::Test {
protected:
    // Runs once for the suite. The order matters: the mp4 is remuxed from the finished transport
    // stream, so both hold the same coded packets and tests can loop over the two containers.
    static void SetUpTestSuite()
    {
        gDir = new fixtures::TempDir();
        // No B-frames, so the first key packet decodes to a picture at once.
        fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "10",
                          "-c:a", "aac", tsFile()});
        // The same streams with length-prefixed H.264 (parameter sets in the avcC record).
        fixtures::ffmpeg({"-i", tsFile(), "-c", "copy", mp4File()});
        // Same codecs and settings at 160x120, which gives the decoder-moving test a video stream
        // that differs in picture size.
        fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "10",
                          "-c:a", "aac", gDir->file("small.ts")});
    }
    static void TearDownTestSuite()
    {
        delete gDir;
        gDir = nullptr;
    }
};

// Gives the index of the first video track, or -1 when there is none. It is signed for the sake of
// that -1, so callers cast when they compare it or pass it on as a track index.
int videoStream(const FormatContext& input)
{
    for (unsigned i = 0; i < input.tracksNumber(); ++i) {
        if (input.trackAtIndex(i)->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            return int(i);
    }
    return -1;
}

// Times stay as text because ffprobe prints "N/A" for a missing one, and the test has to see that
// before converting.
struct ProbedPacket {
    unsigned stream;
    std::string pts, dts;
    bool key;
};

// Has ffprobe print one comma-separated line per packet and splits it. A line such as
// "0,3600,3600,K__" becomes stream 0, both times "3600" and key set.
std::vector<ProbedPacket> probePackets(const std::string& path)
{
    std::string out;
    fixtures::run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts,dts,flags", "-of", "csv=p=0",
                   path},
                  &out);
    std::vector<ProbedPacket> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ','))
            fields.push_back(field);
        // Guards the access to fields[3] and keeps std::stoul from throwing on a blank line.
        if (fields.size() < 4)
            continue;
        // A key packet's flags begin with K. When there is no K, find returns npos, which is not
        // 0, so the result is false.
        packets.push_back({unsigned(std::stoul(fields[0])), fields[1], fields[2], fields[3].find('K') == 0});
    }
    return packets;
}

// Converts ticks of a stream's time base: 3600 ticks of 1/90000 s are 40000 microseconds.
// std::stoll throws on "N/A", so the caller must replace a missing time first.
int64_t microseconds(const std::string& ticks, AVRational tb)
{
    return av_rescale_q(std::stoll(ticks), tb, AVRational{1, 1000000});
}

} // namespace

TEST_F(FormatContextTest, PacketsAreMicrosecondsWithFlagsLikeFfprobe)
{
    // MPEG-TS carries start codes, mp4 length-prefixed units: both find their key frames.
    for (const std::string& path : {tsFile(), mp4File()}) {
        SCOPED_TRACE(path);
        FormatContext input;
        input.setUrl(path);
        ASSERT_TRUE(input.open("", true));
        ASSERT_EQ(input.tracksNumber(), 2u);
        EXPECT_FALSE(input.isStreamed());

        auto probed = probePackets(path);
        ASSERT_FALSE(probed.empty());
        size_t n = 0;
        int keys = 0;
        while (auto packet = input.readPacket()) {
            // Stops the test before the index runs past ffprobe's list if the reader returns extra
            // packets.
            ASSERT_LT(n, probed.size());
            // The index moves on here, so the packet numbers in the messages below count from 1.
            const ProbedPacket& expected = probed[n++];
            ASSERT_EQ(packet->streamIndex(), expected.stream) << "packet " << n;
            AVRational tb = input.trackAtIndex(packet->streamIndex())->time_base;
            // When ffprobe shows one of the two times as missing, the other stands in for it,
            // because the reader is expected to fill the gap the same way.
            const std::string& dts = expected.dts == "N/A" ? expected.pts : expected.dts;
            const std::string& pts = expected.pts == "N/A" ? expected.dts : expected.pts;
            EXPECT_EQ(packet->pts(), microseconds(pts, tb)) << "packet " << n;
            EXPECT_EQ(packet->dts(), microseconds(dts, tb)) << "packet " << n;
            EXPECT_EQ(packet->isKeyFrame(), expected.key) << "packet " << n;
            keys += packet->isKeyFrame() && int(packet->streamIndex()) == videoStream(input);
        }
        EXPECT_EQ(n, probed.size());
        // The key frames are numbers 0, 10 and 20. Audio packets also carry the key flag, which is
        // why the count above is limited to the video stream.
        EXPECT_EQ(keys, 3) << "25 frames with a key frame every 10";
        EXPECT_TRUE(input.isEOF());
        // Reading again after the end must give null once more and leave the end flag set.
        EXPECT_EQ(input.readPacket(), nullptr);
        EXPECT_TRUE(input.isEOF());
    }
}

// Two contexts on the same file are read in step, one returning new packets and the other filling
// a caller's AVPacket, so a difference between the two paths shows at the packet where it starts.
TEST_F(FormatContextTest, PacketsReadIntoOnePacketMatchReadPackets)
{
    for (const std::string& path : {tsFile(), mp4File()}) {
        SCOPED_TRACE(path);
        FormatContext copies, into;
        copies.setUrl(path);
        into.setUrl(path);
        ASSERT_TRUE(copies.open("", true));
        ASSERT_TRUE(into.open("", true));
        // One packet serves the whole file and is not unreferenced between reads, so replacing the
        // previous payload is left to readPacketInto.
        AVPacket* packet = av_packet_alloc();
        ASSERT_NE(packet, nullptr);
        size_t n = 0;
        while (auto expected = copies.readPacket()) {
            ++n;
            ASSERT_TRUE(into.readPacketInto(*packet)) << "packet " << n;
            EXPECT_EQ(packet->stream_index, int(expected->streamIndex())) << "packet " << n;
            EXPECT_EQ(packet->pts, expected->pts()) << "packet " << n;
            EXPECT_EQ(packet->dts, expected->dts()) << "packet " << n;
            EXPECT_EQ(packet->duration, expected->duration()) << "packet " << n;
            EXPECT_EQ(packet->flags, expected->flags()) << "packet " << n;
            // Must stop the test on a mismatch, since the memcmp below reads packet->size bytes
            // from both buffers.
            ASSERT_EQ(packet->size, expected->size()) << "packet " << n;
            EXPECT_EQ(std::memcmp(packet->data, expected->data, size_t(packet->size)), 0) << "packet " << n;
        }
        // One second of video at 25 fps accounts for 25 packets, so a larger count shows that
        // audio was compared too.
        EXPECT_GT(n, 25u);
        EXPECT_FALSE(into.readPacketInto(*packet));
        EXPECT_TRUE(into.isEOF());
        // A read that fails at the end leaves the packet blank instead of still showing the last
        // payload.
        EXPECT_EQ(packet->data, nullptr);
        EXPECT_EQ(packet->size, 0);
        av_packet_free(&packet);
    }
}

TEST_F(FormatContextTest, FirstKeyPacketDecodesToPicture)
{
    FormatContext input;
    input.setUrl(tsFile());
    input.open("mpegts", true);
    const int video = videoStream(input);
    ASSERT_GE(video, 0);
    std::shared_ptr<Packet> packet;
    // The condition does all the work: it reads until a key packet of the video stream turns up,
    // or until null at the end of input, which the assertion below catches.
    while ((packet = input.readPacket()) && !(int(packet->streamIndex()) == video && packet->isKeyFrame())) {
    }
    ASSERT_TRUE(packet);
    mmffmpeg::Frame frame = input.decodePacket(packet);
    ASSERT_FALSE(frame.picture().empty());
    EXPECT_EQ(frame.picture().width(), 320);
    EXPECT_EQ(frame.picture().height(), 240);
    EXPECT_EQ(frame.picture().format(), AV_PIX_FMT_YUV420P);
    // The picture carries its packet's time unchanged, in microseconds as the next check shows.
    EXPECT_EQ(frame.PTS().value(), packet->pts());
    EXPECT_EQ(frame.PTS().timeBase(), mmffmpeg::Timebase(1, 1000000));
    EXPECT_TRUE(frame.audioBuffer().empty());

    // An AAC packet decodes to audio.
    while ((packet = input.readPacket()) && int(packet->streamIndex()) == video) {
    }
    // The file has two streams, so the first packet that is not video is audio.
    ASSERT_TRUE(packet);
    mmffmpeg::Frame audio = input.decodePacket(packet);
    EXPECT_TRUE(audio.picture().empty());
    EXPECT_FALSE(audio.audioBuffer().empty());
    // The sine source was given no sample rate, and 44100 is its default.
    EXPECT_EQ(audio.audioBuffer().sampleRate(), 44100);
}

TEST_F(FormatContextTest, TimeOriginFromMetadata)
{
    // The number is taken from the leading digits: "42xyz" gives 42, and "abc" has none and gives
    // 0. The first frame lies at 0 in the file, so its time equals the origin itself.
    const struct {
        const char* value;
        int64_t origin;
    } cases[] = {{"1600000000000000", 1600000000000000LL}, {"abc", 0}, {"42xyz", 42}};
    for (const auto& c : cases) {
        FormatContext input;
        input.setUrl(mkvWithOrigin(c.value));
        input.open("", false);
        EXPECT_EQ(input.metadata("TimeOrigin"), c.value) << "the key matches in any case";
        EXPECT_EQ(input.metadata("no such key"), "");
        auto packet = input.readPacket();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->pts(), c.origin) << c.value;
        EXPECT_EQ(packet->dts(), c.origin) << c.value;
        EXPECT_TRUE(packet->isKeyFrame());
    }
}

TEST_F(FormatContextTest, PacketsWhoseTimeCannotBeRepresentedAreDropped)
{
    // Five frames at 0, 40, ... 160 ms on a hostile origin.
    const struct {
        const char* origin;
        // The times that survive. With the first origin, INT64_MAX - 100000, the frames at 0,
        // 40000 and 80000 fit, while 120000 and 160000 would overflow. The second text is too
        // large for 64 bits and is clamped to INT64_MAX, which leaves room for the frame at 0
        // alone. With the third, the frame at 0 falls on INT64_MIN and is dropped, and the other
        // four remain.
        std::vector<int64_t> pts;
    } cases[] = {
        {"9223372036854675807", {INT64_MAX - 100000, INT64_MAX - 60000, INT64_MAX - 20000}},
        {"99999999999999999999", {INT64_MAX}},
        // INT64_MIN itself would read as "no time".
        {"-9223372036854775808", {INT64_MIN + 40000, INT64_MIN + 80000, INT64_MIN + 120000, INT64_MIN + 160000}},
    };
    for (const auto& c : cases) {
        FormatContext input;
        input.setUrl(mkvWithOrigin(c.origin));
        input.open("", false);
        std::vector<int64_t> got;
        // Null has to mean the end of input, not a dropped packet. In the last case the very first
        // frame is dropped and the loop must still receive the four after it.
        while (auto packet = input.readPacket()) {
            EXPECT_EQ(packet->dts(), packet->pts());
            got.push_back(packet->pts());
        }
        EXPECT_EQ(got, c.pts) << c.origin;
        EXPECT_TRUE(input.isEOF());
    }
}

TEST_F(FormatContextTest, MjpegDecodesToPlainFormatWithFullRange)
{
    FormatContext input;
    input.setUrl(mkvWithOrigin("1600000000000000"));
    input.open("matroska", true);
    auto frame = input.decodePacket(input.readPacket());
    ASSERT_FALSE(frame.picture().empty());
    // The file was encoded as yuvj420p, a format that implies full range. The picture reports
    // plain yuv420p and keeps the range as a separate property, shown as "pc" in the description.
    EXPECT_EQ(frame.picture().format(), AV_PIX_FMT_YUV420P) << frame.picture().debugDescription();
    EXPECT_EQ(frame.picture().colorRange(), AVCOL_RANGE_JPEG);
    EXPECT_EQ(frame.picture().debugDescription(), "320x240, yuv420p (pc)");
    EXPECT_EQ(frame.PTS().value(), 1600000000000000LL);
}

TEST_F(FormatContextTest, SeekTakesOriginAndClearsEnd)
{
    const int64_t origin = 1600000000000000LL;
    FormatContext input;
    input.seek(Timestamp(0)); // not open: nothing happens
    input.setUrl(mkvWithOrigin("1600000000000000"));
    input.open("", true);
    int count = 0;
    // Reads to the end so that the end flag is set and the seek below has something to clear.
    while (input.readPacket())
        ++count;
    EXPECT_EQ(count, 5);
    ASSERT_TRUE(input.isEOF());

    // Five frames at 25 fps: 40 ms apart; ask for the third on the origin's clock.
    input.seek(Timestamp(origin + 80000));
    EXPECT_FALSE(input.isEOF());
    auto packet = input.readPacket();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->pts(), origin + 80000);

    // 4/100 s is 40 ms, the second frame. The third has just been read, so this also seeks
    // backwards, and it shows that the unit is converted before the origin is taken off.
    input.seek(Timestamp(4, 1, 100) + Timestamp(origin)); // 40 ms in another unit
    packet = input.readPacket();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->pts(), origin + 40000);
}

TEST_F(FormatContextTest, DiscardTrackChecksInputAndIndex)
{
    FormatContext input;
    // The inner try checks the message, then throws again so that EXPECT_THROW can check the type.
    EXPECT_THROW(
        {
            try {
                input.discardTrackAtIndex(0, AVDISCARD_ALL);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Can not discard track on stream that was not opened");
                throw;
            }
        },
        std::runtime_error);
    input.setUrl(tsFile());
    input.open("", true);
    // Valid indexes end at tracksNumber() - 1, so the count itself is the first one out of range.
    EXPECT_THROW(input.discardTrackAtIndex(input.tracksNumber(), AVDISCARD_ALL), std::out_of_range);

    // Discarding the audio leaves only video packets.
    const int video = videoStream(input);
    // With exactly two tracks, 1 - video is the other one: 0 gives 1 and 1 gives 0.
    input.discardTrackAtIndex(unsigned(1 - video), AVDISCARD_ALL);
    while (auto packet = input.readPacket())
        ASSERT_EQ(int(packet->streamIndex()), video);
}

TEST_F(FormatContextTest, OpenErrors)
{
    FormatContext input;
    input.setUrl(gDir->file("missing.ts"));
    try {
        input.open("", false);
        FAIL() << "opened a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "can't open input file");
    }
    // After a failed open the object answers like one that was not opened: no AVFormatContext, and
    // empty metadata instead of an exception.
    EXPECT_FALSE(input.isOpened());
    EXPECT_EQ(input.getAVFormatContext(), nullptr);
    EXPECT_EQ(input.metadata("title"), "");
}

TEST_F(FormatContextTest, DecodersMoveOnlyBetweenEqualStreams)
{
    FormatContext first;
    first.setUrl(tsFile());
    first.open("", true);
    const int video = videoStream(first);
    AVCodecContext* decoder = first.getCodecContext(unsigned(video));
    ASSERT_NE(decoder, nullptr);
    // The first request opens the decoder and later ones return the same pointer, which lets the
    // checks below follow a decoder by its address.
    EXPECT_EQ(first.getCodecContext(unsigned(video)), decoder) << "opened once";

    FormatContext second;
    second.setUrl(tsFile());
    second.open("", true);
    // Both contexts read the same file, so the streams match and the decoder changes owner. Equal
    // pointers show that it was handed over and not opened anew.
    second.moveDecodersFromContext(&first);
    EXPECT_EQ(second.getCodecContext(unsigned(video)), decoder);
    EXPECT_EQ(first.getCodecContext(unsigned(video)), nullptr) << "the old owner no longer has it";
    first.close(); // must not free the moved decoder

    std::shared_ptr<Packet> packet;
    while ((packet = second.readPacket()) && int(packet->streamIndex()) != video) {
    }
    ASSERT_TRUE(packet);
    // Decoding after the old owner was closed proves that the decoder is still alive in its new
    // one.
    EXPECT_FALSE(second.decodePacket(packet).picture().empty());

    // Another picture size: the decoder stays where it is.
    FormatContext small;
    small.setUrl(gDir->file("small.ts"));
    small.open("", true);
    small.moveDecodersFromContext(&second);
    EXPECT_EQ(second.getCodecContext(unsigned(video)), decoder);
    AVCodecContext* own = small.getCodecContext(unsigned(video));
    // The refused move does not leave this input without a decoder: it opens one of its own on
    // request.
    EXPECT_NE(own, nullptr);
    EXPECT_NE(own, decoder);
}

TEST_F(FormatContextTest, MoveKeepsInputAndDecoders)
{
    FormatContext first;
    first.setUrl(tsFile());
    first.open("", true);
    AVCodecContext* decoder = first.getCodecContext(0);
    AVFormatContext* avInput = first.getAVFormatContext();

    FormatContext moved(std::move(first));
    EXPECT_FALSE(first.isOpened());
    // Comparing addresses shows that the move hands over the open input and decoder themselves,
    // without opening the file a second time.
    EXPECT_EQ(moved.getAVFormatContext(), avInput);
    EXPECT_EQ(moved.getCodecContext(0), decoder);
    EXPECT_TRUE(moved.readPacket());
    std::ostringstream text;
    text << moved;
    EXPECT_NE(text.str().find(tsFile()), std::string::npos);
}

namespace {

struct SentPacket {
    int64_t pts; // microseconds on the real-time start
    bool key;
};

// Copies the packets of `source` into a rawpacket file with the given
// real-time start, inverting the key flag of every video packet, so flags
// derived from the payload would differ from those sent.
std::vector<SentPacket> writeRawPacketFile(const std::string& source, const std::string& path, int64_t realtime)
{
    std::vector<SentPacket> sent;
    AVFormatContext* in = nullptr;
    // The checks in this function are EXPECT, not ASSERT, because gtest's ASSERT macros need a
    // function that returns void.
    EXPECT_EQ(avformat_open_input(&in, source.c_str(), nullptr, nullptr), 0);
    EXPECT_GE(avformat_find_stream_info(in, nullptr), 0);
    AVFormatContext* out = nullptr;
    EXPECT_GE(ffext_alloc_output_context2(&out, nullptr, FFEXT_RAWPACKET_NAME, path.c_str()), 0);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(out, nullptr);
        avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar);
        stream->time_base = in->streams[i]->time_base;
    }
    // Has to be set before the header is written, since the reader later takes its origin from the
    // value stored in the file.
    out->start_time_realtime = realtime;
    EXPECT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    EXPECT_GE(ffext_write_header(out, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(in, packet) == 0) {
        AVStream* stream = in->streams[packet->stream_index];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            packet->flags ^= AV_PKT_FLAG_KEY;
        // Falls back to dts when pts is missing, as the reader is expected to do.
        int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        // Computed before the rescale below, which overwrites the packet's times with the output
        // stream's units.
        sent.push_back({realtime + av_rescale_q(pts, stream->time_base, AVRational{1, 1000000}),
                        (packet->flags & AV_PKT_FLAG_KEY) != 0});
        // Reads the output time base after the header was written, because a muxer may replace the
        // one requested above.
        av_packet_rescale_ts(packet, stream->time_base, out->streams[packet->stream_index]->time_base);
        EXPECT_GE(ffext_write_frame(out, packet), 0);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // The trailer still goes through pb, so it comes before the close, and the context that holds
    // pb is freed last.
    av_write_trailer(out);
    avio_closep(&out->pb);
    ffext_free_context(out);
    avformat_close_input(&in);
    return sent;
}

} // namespace

TEST_F(FormatContextTest, RawPacketOriginFromRealTimeStartAndFlagsAsSent)
{
    const int64_t realtime = 1500000000000000LL;
    const std::string path = gDir->file("stream.rawpacket");
    const std::vector<SentPacket> sent = writeRawPacketFile(tsFile(), path, realtime);
    ASSERT_FALSE(sent.empty());
    // Naming the format and leaving it to detection must end in the same demuxer and the same
    // packets.
    for (const char* format : {"rawpacket", ""}) {
        FormatContext input;
        input.setUrl(path);
        input.open(format, false);
        ASSERT_STREQ(input.getAVFormatContext()->iformat->name, "rawpacket") << "format '" << format << "'";
        size_t n = 0;
        while (auto packet = input.readPacket()) {
            ASSERT_LT(n, sent.size());
            EXPECT_EQ(packet->pts(), sent[n].pts) << "packet " << n;
            EXPECT_EQ(packet->isKeyFrame(), sent[n].key) << "packet " << n;
            ++n;
        }
        EXPECT_EQ(n, sent.size());
    }
}

TEST_F(FormatContextTest, NinetyKilohertzTimesOnRealTimeStart)
{
    // Real-time start 5 µs; a 1/90000 video stream. (FFmpeg's muxer fills a
    // missing pts or dts from the other before it reaches the file.)
    const std::string path = gDir->file("onesided.rawpacket");
    AVFormatContext* out = nullptr;
    ASSERT_GE(ffext_alloc_output_context2(&out, nullptr, FFEXT_RAWPACKET_NAME, path.c_str()), 0);
    AVStream* stream = avformat_new_stream(out, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->codecpar->width = 320;
    stream->codecpar->height = 240;
    stream->time_base = AVRational{1, 90000};
    out->start_time_realtime = 5;
    ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(ffext_write_header(out, nullptr), 0);
    const struct {
        // Ticks of 1/90000 s. 900 ticks are 10000 microseconds, read back as 10005 with the start
        // time of 5. 180000 ticks are two seconds, read back as 2000005. The duration of 3600
        // becomes 40000.
        int64_t pts, dts, duration;
    } written[] = {{900, AV_NOPTS_VALUE, 3600}, {AV_NOPTS_VALUE, 180000, 0}};
    uint8_t payload[8] = {0, 0, 1, 0x41, 1, 2, 3, 4};
    for (const auto& w : written) {
        AVPacket* packet = av_packet_alloc();
        // Points at the array on the stack without a buffer reference, so av_packet_free releases
        // the packet but not the payload.
        packet->data = payload;
        packet->size = sizeof(payload);
        packet->pts = w.pts;
        packet->dts = w.dts;
        packet->duration = w.duration;
        ASSERT_GE(ffext_write_frame(out, packet), 0);
        av_packet_free(&packet);
    }
    av_write_trailer(out);
    avio_closep(&out->pb);
    ffext_free_context(out);

    FormatContext input;
    input.setUrl(path);
    input.open("rawpacket", false);
    auto first = input.readPacket();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pts(), 10005);
    EXPECT_EQ(first->dts(), 10005);
    EXPECT_EQ(first->duration(), 40000) << "durations are not shifted";
    auto second = input.readPacket();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->pts(), 2000005);
    EXPECT_EQ(second->dts(), 2000005);
    // A slice without parameter sets does not decode: an empty frame, no throw.
    EXPECT_TRUE(input.decodePacket(second).empty());
    EXPECT_TRUE(input.decodePacket(nullptr).empty());
}

namespace {

// A loopback TCP peer that accepts one connection, sends `prefix` bytes and
// then stays silent; it hangs up after a few seconds so a broken interrupt
// shows as a failed test rather than a hang.
class SilentServer {
public:
    explicit SilentServer(size_t prefix) : prefix_(prefix)
    {
        // The port is left at 0, so the system picks a free one and getsockname reads it back for
        // url(). Listening starts before the thread does, so a client can connect as soon as the
        // constructor returns.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(fd_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentServer()
    {
        // Set before the join so that serve() leaves its wait at the next 10 ms check. The
        // listening socket is closed after the join because the thread uses it in poll and accept.
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // True once the peer gave up waiting and closed the connection.
    bool hungUp() const { return hungUp_; }

private:
    void serve()
    {
        pollfd p{fd_, POLLIN, 0};
        // Gives up after 5 seconds without a client, so the destructor's join cannot block for
        // good.
        if (poll(&p, 1, 5000) <= 0)
            return;
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0)
            return;
        std::vector<char> bytes(prefix_, 0);
        // MSG_NOSIGNAL turns a connection already closed by the client into an error return
        // instead of a SIGPIPE that would end the test program.
        if (!bytes.empty())
            (void)!send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Stays false when the test finished first and true when the deadline ran out, which is
        // how tests tell an interrupt from a hang-up.
        hungUp_ = !done_;
        ::close(client);
    }

    size_t prefix_;
    int fd_ = -1;
    int port_ = 0;
    // Both flags cross threads: the test sets done_ and the server thread reads it, while hungUp_
    // goes the other way.
    std::atomic<bool> done_{false};
    std::atomic<bool> hungUp_{false};
    std::thread thread_;
};

// The 200 ms give the caller time to enter the blocking call. The thread keeps a reference to
// input, so input must not be moved or destroyed before the caller joins the thread.
void interruptSoon(FormatContext& input, std::thread& thread)
{
    thread = std::thread([&input] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        input.interrupt();
    });
}

} // namespace

TEST(FormatContextInterrupt, EndsBlockedOpen)
{
    SilentServer server(0);
    FormatContext first;
    first.setUrl(server.url());
    first.setInterruptCallback();
    // The callback request must survive a move made before the open.
    FormatContext input(std::move(first));
    std::thread interrupter;
    interruptSoon(input, interrupter);
    try {
        input.open("matroska", false);
        ADD_FAILURE() << "open returned although the peer sent nothing";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "can't open input file");
    }
    // The interrupt comes after about 200 ms and the peer's hang-up after 5 seconds, so the flag
    // shows which of them ended the call.
    EXPECT_FALSE(server.hungUp()) << "open ended by the peer's hang-up, not by the interrupt";
    interrupter.join();
    EXPECT_FALSE(input.isOpened());
}

TEST(FormatContextInterrupt, EndsBlockedReadAfterMove)
{
    // Exactly two 16-bit PCM packets, then silence.
    SilentServer server(4096);
    FormatContext first;
    first.interrupt(); // before open: cleared by open
    first.setUrl(server.url());
    first.setInterruptCallback();
    ASSERT_TRUE(first.open("s16le", false));
    EXPECT_TRUE(first.isStreamed());

    // The input is already open here, so its interrupt callback has to follow the move and react
    // to interrupt() on the new object.
    FormatContext input(std::move(first));
    std::thread interrupter;
    interruptSoon(input, interrupter);
    int packets = 0;
    bool raised = false;
    try {
        while (input.readPacket())
            ++packets;
    } catch (const std::runtime_error&) {
        raised = true;
    }
    interrupter.join();
    EXPECT_TRUE(raised) << "the read ended by end of input, not by the interrupt";
    EXPECT_FALSE(server.hungUp());
    // An interrupted read throws and must not be taken for the end of the stream.
    EXPECT_FALSE(input.isEOF());
    EXPECT_TRUE(input.isOpened()) << "a failed read leaves the input open";
    EXPECT_LE(packets, 2);
}
