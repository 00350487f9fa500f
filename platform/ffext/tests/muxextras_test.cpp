// The recorder's muxer extras: extra movflags, the size option, the expected size.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <ffext.h>

#include "testutil.h"

namespace {

// Builds an output with one MJPEG stream and opens its file, but writes no header, so each test
// can pass its own options. The caller closes pb and then frees the context. An empty muxer name
// becomes null, which leaves the choice to the file extension.
AVFormatContext* openOutput(const std::string& muxer, const std::string& path)
{
    AVFormatContext* oc = nullptr;
    EXPECT_GE(ffext_alloc_output_context2(&oc, nullptr, muxer.empty() ? nullptr : muxer.c_str(), path.c_str()), 0);
    if (!oc)
        return nullptr;
    AVStream* v = avformat_new_stream(oc, nullptr);
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    v->codecpar->width = 64;
    v->codecpar->height = 48;
    v->codecpar->format = AV_PIX_FMT_YUVJ420P;
    // Only a request: a muxer may replace the time base while writing the header, so
    // writePackets() reads it back from the stream.
    v->time_base = {1, 90000};
    v->avg_frame_rate = {25, 1};
    EXPECT_GE(avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    return oc;
}

// Writes count packets of size bytes at 25 fps and returns the payload total. Call it after the
// header, when the stream's time base is final. If sizes is given, it receives the expected file
// size after each packet.
int64_t writePackets(AVFormatContext* oc, int count, int size, std::vector<int64_t>* sizes)
{
    AVPacket* pkt = av_packet_alloc();
    int64_t payload = 0;
    AVRational tb = oc->streams[0]->time_base;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(0, av_new_packet(pkt, size));
        memset(pkt->data, i, size);
        pkt->stream_index = 0;
        // 40000 us becomes 3600 ticks in a 1/90000 time base; in a millisecond one it is 40.
        pkt->pts = pkt->dts = av_rescale_q(i * 40000, {1, 1000000}, tb);
        pkt->duration = av_rescale_q(40000, {1, 1000000}, tb);
        pkt->flags = AV_PKT_FLAG_KEY;
        EXPECT_GE(ffext_write_frame(oc, pkt), 0);
        av_packet_unref(pkt);
        payload += size;
        if (sizes)
            sizes->push_back(ffext_expected_file_size(oc));
    }
    av_packet_free(&pkt);
    return payload;
}

TEST(MuxExtras, Mp4FlagsAreTakenAndTheRestReachesTheMuxer)
{
    TempDir dir;
    // extras lists the flags that must be taken out of the movflags string. The others, such as
    // empty_moov and separate_moof, stay for FFmpeg's muxer. The cases mix plus and minus signs
    // and a first flag without a sign.
    struct Case {
        const char* muxer;
        const char* movflags;
        int extras;
    } cases[] = {
        {"mp4", "+const_vrate+empty_moov+separate_moof+duration_update+build_moov",
         FFEXT_MOVFLAG_CONST_VRATE | FFEXT_MOVFLAG_DURATION_UPDATE | FFEXT_MOVFLAG_BUILD_MOOV},
        {"mov", "+const_vrate-empty_moov+separate_moof", FFEXT_MOVFLAG_CONST_VRATE},
        {"mp4", "+const_vrate", FFEXT_MOVFLAG_CONST_VRATE},
        {"mov", "faststart+build_moov", FFEXT_MOVFLAG_BUILD_MOOV},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(std::string("out.") + c.muxer);
        AVFormatContext* oc = openOutput(c.muxer, path);
        ASSERT_NE(nullptr, oc);
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "video_track_timescale", "90000", 0);
        av_dict_set(&opts, "movflags", c.movflags, 0);
        av_dict_set(&opts, "frag_duration", "10000000", 0);
        av_dict_set_int(&opts, "calculate_expected_file_size", 1, 0);
        // FFmpeg fails on a flag name it does not know, so a successful header also shows that the
        // extra names were removed from the string first.
        ASSERT_GE(ffext_write_header(oc, &opts), 0) << c.movflags;
        // everything was understood: nothing is left over
        EXPECT_EQ(0, av_dict_count(opts)) << c.movflags;
        av_dict_free(&opts);
        EXPECT_EQ(c.extras, ffext_movflags_extras(oc)) << c.movflags;
        writePackets(oc, 10, 1000, nullptr);
        EXPECT_GE(av_write_trailer(oc), 0);
        avio_closep(&oc->pb);
        ffext_free_context(oc);
        // Ten packets of 1000 bytes are 10000 bytes of payload, so a complete file must be larger.
        EXPECT_GT(std::filesystem::file_size(path), 10000u);
    }
}

TEST(MuxExtras, ExpectedSizeIsZeroUntilAskedForAndTracksTheFile)
{
    TempDir dir;
    struct Case {
        const char* muxer;
        const char* file;
    } cases[] = {{"mp4", "a.mp4"}, {"matroska", "a.mkv"}, {"", "a.avi"}, {"mpegts", "a.ts"}, {"rawpacket", "a.raw"}};
    for (const auto& c : cases) {
        const std::string path = dir.file(c.file);
        AVFormatContext* oc = openOutput(c.muxer, path);
        ASSERT_NE(nullptr, oc);
        // Before the header the option has not been read, so the size is still unknown and reads
        // 0.
        EXPECT_EQ(0, ffext_expected_file_size(oc));
        AVDictionary* opts = nullptr;
        av_dict_set_int(&opts, "calculate_expected_file_size", 1, 0);
        ASSERT_GE(ffext_write_header(oc, &opts), 0) << c.file;
        av_dict_free(&opts);
        EXPECT_GE(ffext_expected_file_size(oc), 0) << c.file;
        std::vector<int64_t> sizes;
        int64_t payload = writePackets(oc, 200, 3000, &sizes);
        // The first figure must cover more than the 3000 bytes of payload, as container overhead
        // counts too. After that each packet has to add at least its own size.
        EXPECT_GT(sizes[0], 3000) << c.file;
        for (size_t i = 1; i < sizes.size(); ++i)
            EXPECT_GE(sizes[i], sizes[i - 1] + 3000) << c.file << " packet " << i;
        // Taken before the trailer, because the figure has to predict the finished file, including
        // what the trailer adds. The real size is read after avio_closep() has flushed the output.
        int64_t expected = ffext_expected_file_size(oc);
        EXPECT_GE(av_write_trailer(oc), 0);
        avio_closep(&oc->pb);
        int64_t actual = int64_t(std::filesystem::file_size(path));
        EXPECT_GE(expected, payload) << c.file;
        // within 3 % of the finished file
        EXPECT_LT(std::llabs(expected - actual), actual * 3 / 100) << c.file << " expected " << expected
                                                                   << " actual " << actual;
        ffext_free_context(oc);
    }

    // without the option the size stays unknown
    const std::string path = dir.file("b.mkv");
    AVFormatContext* oc = openOutput("matroska", path);
    ASSERT_GE(ffext_write_header(oc, nullptr), 0);
    writePackets(oc, 3, 100, nullptr);
    EXPECT_EQ(0, ffext_expected_file_size(oc));
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    ffext_free_context(oc);
}

TEST(MuxExtras, BadOptionValueIsRefused)
{
    TempDir dir;
    AVFormatContext* oc = openOutput("matroska", dir.file("c.mkv"));
    AVDictionary* opts = nullptr;
    // The option is numeric, so a word is refused with EINVAL. As the header was never written,
    // the test closes the file without writing a trailer.
    av_dict_set(&opts, "calculate_expected_file_size", "yes", 0);
    EXPECT_EQ(AVERROR(EINVAL), ffext_write_header(oc, &opts));
    av_dict_free(&opts);
    avio_closep(&oc->pb);
    ffext_free_context(oc);
    // A null context counts as an unknown size, not as an error.
    EXPECT_EQ(0, ffext_expected_file_size(nullptr));
}

} // namespace
