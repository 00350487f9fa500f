#include <mmffmpeg/h264.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Bytes = std::vector<uint8_t>;

TEST(H264KeyFrame, ScanNeedsSpsThenPpsThenIdr)
{
    const struct {
        const char* name;
        Bytes payload;
        bool key;
    } cases[] = {
        {"four-byte start codes SPS PPS, three-byte IDR",
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}, true},
        {"IDR first", {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce}, false},
        {"IDR then SPS PPS IDR", {0, 0, 1, 0x65, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65}, true},
        {"non-IDR slice only", {0, 0, 1, 0x41}, false},
        {"PPS before SPS", {0, 0, 1, 0x68, 0, 0, 1, 0x67, 0, 0, 1, 0x65, 0x88}, false},
        {"PPS before SPS, then a proper set", {0, 0, 1, 0x68, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65}, true},
        {"SPS and PPS without IDR", {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x41, 0x9a}, false},
        {"NAL header bits above the type are ignored", {0, 0, 1, 0x27, 0, 0, 1, 0x28, 0, 0, 1, 0x25}, true},
        {"IDR start code as the last four bytes", {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65}, true},
        {"shorter than four bytes", {0, 0, 1}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmffmpeg::h264::hasKeyFrame(c.payload.data(), c.payload.size()), c.key) << c.name;
}

namespace {

struct InputDeleter {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};

// An input with one stream of each kind the flag rule tells apart.
std::unique_ptr<AVFormatContext, InputDeleter> makeInput()
{
    std::unique_ptr<AVFormatContext, InputDeleter> input(avformat_alloc_context());
    const struct {
        AVMediaType type;
        AVCodecID codec;
    } streams[] = {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264},
                   {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MJPEG},
                   {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC},
                   {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}};
    for (const auto& s : streams) {
        AVStream* stream = avformat_new_stream(input.get(), nullptr);
        stream->codecpar->codec_type = s.type;
        stream->codecpar->codec_id = s.codec;
    }
    return input;
}

} // namespace

TEST(H264KeyFrame, FlagFollowsStreamKind)
{
    auto input = makeInput();
    Bytes idrOnly{0, 0, 1, 0x65, 0x88, 0x84};
    Bytes full{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};

    const struct {
        const char* name;
        int stream;
        const Bytes* payload;
        int flagsIn;
        int flagsOut;
    } cases[] = {
        {"H.264 IDR without parameter sets loses the demuxer's key flag", 0, &idrOnly, AV_PKT_FLAG_KEY, 0},
        {"H.264 full key frame gains the flag, other bits kept", 0, &full, 0x10, 0x10 | AV_PKT_FLAG_KEY},
        {"MJPEG always key", 1, &idrOnly, 0, AV_PKT_FLAG_KEY},
        {"HEVC always key", 2, &idrOnly, 0, AV_PKT_FLAG_KEY},
        {"audio keeps a cleared flag", 3, &full, 0, 0},
        {"audio keeps a set flag", 3, &idrOnly, AV_PKT_FLAG_KEY, AV_PKT_FLAG_KEY},
        {"unknown stream untouched", 9, &full, 0, 0},
        {"negative stream untouched", -1, &full, AV_PKT_FLAG_KEY, AV_PKT_FLAG_KEY},
    };
    for (const auto& c : cases) {
        AVPacket packet{};
        packet.data = const_cast<uint8_t*>(c.payload->data());
        packet.size = int(c.payload->size());
        packet.stream_index = c.stream;
        packet.flags = c.flagsIn;
        mmffmpeg::setKeyFrameFlag(packet, input.get());
        EXPECT_EQ(packet.flags, c.flagsOut) << c.name;
    }
}
