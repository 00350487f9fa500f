// The filter graph wrapper against the ffmpeg CLI running the same filters
// on the same frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <mmffmpeg/filterwrapper.h>

#include "media_fixtures.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
}

using namespace mmffmpeg;

namespace {

// The ffmpeg command lines and the expected sizes below repeat 320 and 240 as literals, so they
// have to be changed together with these.
const int kWidth = 320, kHeight = 240, kFrames = 3;

// A file that cannot be opened gives an empty vector. Callers notice it through their checks on
// the frame or sample count.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// Raw frames of one size and format, as the CLI reads and writes them.
class RawVideo {
public:
    // Alignment 1 means rows without padding, as in raw video files: a 320 x 240 YUV420P frame
    // takes 76800 + 2 * 19200 = 115200 bytes.
    RawVideo(std::vector<uint8_t> bytes, rect_size_t size, AVPixelFormat format)
        : bytes_(std::move(bytes)), size_(size), format_(format),
          frameBytes_(size_t(av_image_get_buffer_size(format, size.width, size.height, 1)))
    {
    }
    // Integer division, so an incomplete frame at the end of the file is not counted.
    int count() const { return int(bytes_.size() / frameBytes_); }
    // Builds a new Picture on each call, so callers may change or share the result freely. `index`
    // is not checked and has to be below count().
    Picture picture(int index) const
    {
        Picture p(size_, format_);
        p.fill(bytes_.data() + size_t(index) * frameBytes_, frameBytes_);
        return p;
    }

private:
    std::vector<uint8_t> bytes_;
    rect_size_t size_;
    AVPixelFormat format_;
    size_t frameBytes_;
};

// Largest difference over every sample of two pictures of one format and size.
int largestDifference(const Picture& a, const Picture& b)
{
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.format(), b.format());
    // The EXPECTs above only record a failure and carry on, so this return keeps the loops from
    // reading planes of different shapes. 256 is more than two bytes can differ, so a caller's
    // limit fails as well.
    if (a.size() != b.size() || a.format() != b.format())
        return 256;
    int worst = 0;
    // Assumes three planes with chroma halved in both directions and rounded up, as in YUV420P.
    // Other layouts would be read wrongly.
    for (int p = 0; p < 3; ++p) {
        const int w = p ? (a.width() + 1) / 2 : a.width(),
                  h = p ? (a.height() + 1) / 2 : a.height();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                worst = std::max(worst,
                                 std::abs(a.getPlanes()[p][y * a.getLinesize()[p] + x]
                                          - b.getPlanes()[p][y * b.getLinesize()[p] + x]));
    }
    return worst;
}

class FilterWrapperVideo : public ::testing::Test {
protected:
    void SetUp() override
    {
        input_ = dir_.file("in.yuv");
        fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v",
                          std::to_string(kFrames), "-pix_fmt", "yuv420p", "-f", "rawvideo",
                          input_});
    }

    RawVideo input() const
    {
        return RawVideo(readFile(input_), rect_size_t{kWidth, kHeight}, AV_PIX_FMT_YUV420P);
    }

    // The CLI's answer for the same frames through the same filters.
    RawVideo reference(const std::string& spec, rect_size_t size)
    {
        // Calls within one test reuse this name, so the frames are read into memory before
        // returning.
        const std::string output = dir_.file("ref.yuv");
        fixtures::ffmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", "320x240", "-i",
                          input_, "-vf", spec, "-f", "rawvideo", "-pix_fmt", "yuv420p", output});
        return RawVideo(readFile(output), size, AV_PIX_FMT_YUV420P);
    }

    fixtures::TempDir dir_;
    std::string input_;
};

TEST_F(FilterWrapperVideo, MatchesTheCommandLineTool)
{
    const struct {
        // crop takes width:height:x:y, so 100:80:10:20 yields a 100 x 80 picture cut at (10, 20).
        const char* spec;
        rect_size_t size;
    } cases[] = {
        {"scale=160:120", {160, 120}},       {"hflip", {320, 240}},
        {"crop=100:80:10:20", {100, 80}},    {"hflip,crop=100:80:10:20", {100, 80}},
        {"scale=160:120,vflip", {160, 120}},
    };
    const RawVideo frames = input();
    ASSERT_EQ(kFrames, frames.count());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const RawVideo expected = reference(c.spec, c.size);
        ASSERT_EQ(kFrames, expected.count());
        // One wrapper per specification, used for all three frames, so the later frames run
        // through the graph that the first one built.
        FFmpegFilterWrapper wrapper;
        wrapper.setFilterSpec(c.spec);
        for (int i = 0; i < kFrames; ++i) {
            Picture picture = frames.picture(i);
            Picture filtered = wrapper.processPicture(picture);
            ASSERT_FALSE(filtered.empty());
            // A difference of 1 per sample is accepted as rounding.
            EXPECT_LE(largestDifference(filtered, expected.picture(i)), 1) << "frame " << i;
        }
    }
}

TEST_F(FilterWrapperVideo, SizeOrFormatChangesRebuildTheGraph)
{
    FFmpegFilterWrapper wrapper;
    wrapper.setFilterSpec("hflip");
    Picture first = input().picture(0);
    EXPECT_EQ(first.size(), wrapper.processPicture(first).size());

    Picture smaller(rect_size_t{64, 48}, AV_PIX_FMT_YUV420P);
    smaller.fillWithRGB(10, 20, 30);
    // The specification was not set again. The wrapper has to notice from the picture itself that
    // its graph was built for 320 x 240.
    Picture out = wrapper.processPicture(smaller);
    EXPECT_EQ((rect_size_t{64, 48}), out.size());

    // 4 x 2 pixels at 3 bytes each make the 24 bytes below.
    Picture rgb(rect_size_t{4, 2}, AV_PIX_FMT_RGB24);
    const uint8_t pixels[24]
        = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    rgb.fill(pixels, sizeof pixels);
    out = wrapper.processPicture(rgb);
    ASSERT_EQ(AV_PIX_FMT_RGB24, out.format());
    // The first row mirrored: the last pixel comes first.
    EXPECT_EQ(10, out.getPlanes()[0][0]);
    // Byte 9 starts the fourth pixel of the row, which now holds the input's first pixel (1, 2,
    // 3). Pixels move as whole triples, so their components are not reversed.
    EXPECT_EQ(1, out.getPlanes()[0][9]);
    // The caller's picture is left as it was.
    EXPECT_EQ(1, rgb.getPlanes()[0][0]);
}

TEST_F(FilterWrapperVideo, SpecificationsAndTheGraphsTheyKeep)
{
    FFmpegFilterWrapper wrapper;
    Picture picture = input().picture(0);
    // Nothing set: the picture comes back as it is and nothing is built.
    EXPECT_TRUE(wrapper.processPicture(picture) == picture);
    EXPECT_NE(std::string::npos, wrapper.debugDescription().find("not built"));

    wrapper.setFilterSpec("hflip");
    wrapper.processPicture(picture);
    EXPECT_NE(std::string::npos, wrapper.debugDescription().find("built"));
    wrapper.setFilterSpec("hflip");
    // Setting the same text again keeps the existing graph, and with it any state its filters have
    // built up.
    EXPECT_EQ(std::string::npos, wrapper.debugDescription().find("not built"));
    wrapper.setFilterSpec("vflip");
    // A different text drops the old graph at once, not only when the next picture arrives.
    EXPECT_NE(std::string::npos, wrapper.debugDescription().find("not built"));
    Picture flipped = wrapper.processPicture(picture);
    // Last row first.
    EXPECT_EQ(picture.getPlanes()[0][(kHeight - 1) * picture.getLinesize()[0]],
              flipped.getPlanes()[0][0]);
}

TEST_F(FilterWrapperVideo, FailedBuildsLeaveNoGraphBehind)
{
    Picture picture = input().picture(0);
    const struct {
        // The first three fail while the text is parsed. `split` parses, but its second output is
        // connected to nothing, which shows only when the whole graph is configured.
        const char* spec;
        const char* error;
    } cases[] = {
        {"nosuchfilter", "Cannot parse filter spec"},
        {"hflip,,", "Cannot parse filter spec"},
        {"scale=w=", "Cannot parse filter spec"},
        // An output of split left open.
        {"split", "Cannot configure filter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        FFmpegFilterWrapper wrapper;
        wrapper.setFilterSpec(c.spec);
        // Twice: the second frame must not push into what the first build freed.
        EXPECT_EQ(c.error, fixtures::messageOf([&] { wrapper.processPicture(picture); }));
        EXPECT_EQ(c.error, fixtures::messageOf([&] { wrapper.processPicture(picture); }));
        // A failed wrapper can be used again: a valid specification builds a new graph on the next
        // picture.
        wrapper.setFilterSpec("hflip");
        EXPECT_EQ(picture.size(), wrapper.processPicture(picture).size());
    }

    FFmpegFilterWrapper unnamed;
    unnamed.setFilterSpec("hflip");
    // Called directly in order to pass arguments that processPicture would not produce: first a
    // media type that is neither video nor audio, then source parameters without a usable format
    // or size.
    EXPECT_EQ("Unsupported media format",
              fixtures::messageOf([&] { unnamed.initializeInternal("", AVMEDIA_TYPE_DATA); }));
    EXPECT_EQ("Cannot create buffer source", fixtures::messageOf([&] {
                  unnamed.initializeInternal("pix_fmt=", AVMEDIA_TYPE_VIDEO);
              }));
}

TEST_F(FilterWrapperVideo, TimestampsKeepTheInputTimeBase)
{
    FFmpegFilterWrapper wrapper;
    wrapper.setFilterSpec("hflip");
    Frame frame(input().picture(0), Timestamp(123456, 1, 90000));
    Frame out = wrapper.processFrame(frame);
    // hflip does not touch timing, so both the value and the 1/90000 base must come back exactly.
    EXPECT_EQ((Timebase{1, 90000}), out.PTS().timeBase());
    EXPECT_EQ(123456, out.PTS().value());
    Frame untimed(input().picture(1), Timestamp());
    // A missing timestamp has to stay missing and not turn into a number.
    EXPECT_TRUE(wrapper.processFrame(untimed).PTS().is_nil());

    // The sink runs at 1/25 after fps=25, and fps holds a frame back.
    FFmpegFilterWrapper fps;
    fps.setFilterSpec("fps=25");
    std::vector<int64_t> times;
    int held = 0;
    for (int i = 0; i < 6; ++i) {
        // 3600 ticks of 1/90000 are 1/25 s, so the input already runs at the filter's rate. 900000
        // becomes 250 at the sink and has to be scaled back: 250 * 3600 = 900000.
        Frame in(input().picture(i % kFrames), Timestamp(900000 + 3600 * i, 1, 90000));
        Frame result = fps.processFrame(in);
        // An empty picture means that the graph took the frame but has no output ready yet. It is
        // not an error.
        if (result.picture().empty()) {
            ++held;
            continue;
        }
        EXPECT_EQ((Timebase{1, 90000}), result.PTS().timeBase());
        times.push_back(result.PTS().value());
    }
    EXPECT_GE(held, 1);
    ASSERT_FALSE(times.empty());
    // However many frames are held back, those that do come out start at the first input time and
    // follow without gaps.
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(900000 + 3600 * int64_t(i), times[i]);
}

TEST_F(FilterWrapperVideo, OneMediaTypePerWrapper)
{
    AudioBuffer audio(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16);
    audio.setSampleRate(48000);
    audio.loadSamples(std::vector<int16_t>(256, 1000));

    FFmpegFilterWrapper video;
    video.setFilterSpec("hflip");
    Picture picture = input().picture(0);
    // The first processed picture ties the wrapper to video. The specification alone does not fix
    // the media type.
    video.processPicture(picture);
    EXPECT_EQ("Filter is initialized for processing video",
              fixtures::messageOf([&] { video.processAudioBuffer(audio); }));

    FFmpegFilterWrapper sound;
    sound.setFilterSpec("volume=0.5");
    sound.processAudioBuffer(audio);
    EXPECT_EQ("Filter is initialized for processing audio",
              fixtures::messageOf([&] { sound.processPicture(picture); }));

    // Neither picture nor samples: returned as it is.
    Frame nothing;
    nothing.setPTS(Timestamp(5));
    // `sound` is already tied to audio, yet an empty frame passes through without an error and
    // keeps its timestamp.
    Frame same = sound.processFrame(nothing);
    EXPECT_TRUE(same.empty());
    EXPECT_EQ(5, same.PTS().value());
}

// Audio samples as 16-bit values, whatever format the graph ended in.
std::vector<int> samplesOf(const AudioBuffer& buffer)
{
    std::vector<int> values;
    const int channels = buffer.numberOfChannels();
    const size_t n = size_t(buffer.numberOfSamples());
    auto planes = buffer.getPointersToPlanes();
    // Full scale is 32768, so 0.5 becomes 16384. 1.0 would become 32768, one more than 16 bits can
    // hold, and is clamped to 32767.
    auto toInt
        = [](float f) { return std::max(-32768, std::min(32767, int(lrintf(f * 32768.0f)))); };
    // The result is interleaved for each format. Packed formats keep everything in plane 0, where
    // sample 3 of the right stereo channel is at 3 * 2 + 1 = 7. Planar float has one plane per
    // channel, indexed by the sample alone.
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) {
            switch (buffer.sampleFormat()) {
            case AV_SAMPLE_FMT_S16:
                values.push_back(reinterpret_cast<const int16_t*>(planes[0])[i * channels + c]);
                break;
            case AV_SAMPLE_FMT_FLT:
                values.push_back(
                    toInt(reinterpret_cast<const float*>(planes[0])[i * channels + c]));
                break;
            case AV_SAMPLE_FMT_FLTP:
                values.push_back(toInt(reinterpret_cast<const float*>(planes[c])[i]));
                break;
            default:
                // Marks the test as failed and returns early, so the caller also sees too few
                // values.
                ADD_FAILURE() << "unexpected sample format " << buffer.sampleFormat();
                return values;
            }
        }
    return values;
}

TEST(FilterWrapperAudio, VolumeMatchesTheCommandLineTool)
{
    fixtures::TempDir dir;
    const std::string in = dir.file("in.raw"), ref = dir.file("ref.raw");
    fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "0.1",
                      "-ac", "2", "-f", "s16le", in});
    fixtures::ffmpeg({"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", in, "-af", "volume=0.5",
                      "-f", "s16le", ref});
    const std::vector<uint8_t> input = readFile(in), expectedBytes = readFile(ref);
    // 4 bytes are one 16-bit sample for each of the two channels. 0.1 s at 48000 Hz makes 4800 of
    // these.
    const size_t total = input.size() / 4;
    ASSERT_EQ(4800u, total);
    ASSERT_EQ(input.size(), expectedBytes.size());

    FFmpegFilterWrapper wrapper;
    wrapper.setFilterSpec("volume=0.5");
    std::vector<int> got;
    // Four chunks of 1024 and a last one of 704, so a shorter final buffer is covered too.
    for (size_t first = 0; first < total; first += 1024) {
        const size_t n = std::min<size_t>(1024, total - first);
        AudioBuffer chunk(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16);
        chunk.setSampleRate(48000);
        chunk.resize(n);
        // resize(n) has to come first, as it makes room for the n * 4 bytes. The data is
        // interleaved, so it all goes into plane 0.
        std::memcpy(chunk.getPointersToPlanes()[0], input.data() + first * 4, n * 4);
        Frame frame(chunk, Timestamp(int64_t(first), 1, 48000));
        Frame out = wrapper.processFrame(frame);
        // Time is counted in samples here, so the second chunk is stamped 1024. The volume filter
        // must answer each chunk at once and with the same stamp.
        EXPECT_EQ(int64_t(first), out.PTS().value());
        EXPECT_EQ(48000, out.audioBuffer().sampleRate());
        EXPECT_EQ(uint64_t(AV_CH_LAYOUT_STEREO), out.audioBuffer().channelLayout());
        std::vector<int> values = samplesOf(out.audioBuffer());
        got.insert(got.end(), values.begin(), values.end());
    }
    const int16_t* expected = reinterpret_cast<const int16_t*>(expectedBytes.data());
    // Has to be an ASSERT: the loop below indexes `expected` by the size of `got`, and a longer
    // result would read past the end.
    ASSERT_EQ(total * 2, got.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(got[i] - expected[i]));
    EXPECT_LE(worst, 1);
}

TEST(FilterWrapperAudio, ParameterChangesRebuildTheGraph)
{
    FFmpegFilterWrapper wrapper;
    wrapper.setFilterSpec("volume=0.5");
    // One wrapper takes all four combinations. From one buffer to the next either the layout alone
    // changes or, going from 48000 mono to 44100 stereo, both rate and layout do.
    for (int rate : {48000, 44100}) {
        for (uint64_t layout : {uint64_t(AV_CH_LAYOUT_STEREO), uint64_t(AV_CH_LAYOUT_MONO)}) {
            AudioBuffer buffer(layout, AV_SAMPLE_FMT_S16);
            buffer.setSampleRate(rate);
            buffer.loadSamples(std::vector<int16_t>(480, 8000));
            AudioBuffer out = wrapper.processAudioBuffer(buffer);
            EXPECT_EQ(rate, out.sampleRate());
            EXPECT_EQ(layout, out.channelLayout());
            std::vector<int> values = samplesOf(out);
            // The 480 loaded values count per channel, so a stereo buffer yields 960.
            ASSERT_EQ(480u * uint64_t(buffer.numberOfChannels()), values.size());
            // 8000 * 0.5 is exactly 4000, so no rounding margin is needed.
            EXPECT_EQ(4000, values[0]);
            EXPECT_EQ(4000, values.back());
        }
    }
}

} // namespace
