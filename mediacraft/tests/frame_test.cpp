/*
 * Checks the value types that carry decoded media: frames, their metadata and colours. Frames are
 * built from a picture or an audio buffer plus a timestamp, then compared through their accessors,
 * their text form and the AVFrame they fill. Metadata and colours are checked mainly by writing
 * them to a stream and comparing the exact text, so a change in output format fails here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include <mmffmpeg/detail/ffhandle.h>
#include <mmffmpeg/color.h>
#include <mmffmpeg/frame.h>
#include <mmffmpeg/metadata.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

using mmffmpeg::AudioBuffer;
using mmffmpeg::Color;
using mmffmpeg::Frame;
using mmffmpeg::Metadata;
using mmffmpeg::Picture;
using mmffmpeg::Timestamp;

namespace {
using FramePtr = mmffmpeg::detail::FFPtr<AVFrame>;
} // namespace

TEST(Frame, VideoAndAudioFrames)
{
    Frame empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(empty.PTS().is_nil());
    EXPECT_EQ(empty.flags(), 0);
    EXPECT_EQ(empty.position(), mmffmpeg::rect_t());
    EXPECT_EQ(empty.debugDescription(), "empty frame, pts null pts");

    Picture picture(mmffmpeg::rect_size_t{640, 480}, AV_PIX_FMT_YUV420P);
    Frame video(picture, Timestamp(1000000));
    EXPECT_FALSE(video.empty());
    EXPECT_TRUE(video.audioBuffer().empty());
    EXPECT_EQ(video.picture().data(), picture.data()); // shares the pixels
    EXPECT_EQ(video.debugDescription(), "video frame 640x480, yuv420p (unknown), pts 1.000000");

    AudioBuffer audio(AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP);
    audio.setSampleRate(48000);
    audio.resize(1024);
    // Three units of 1/25 s are 0.12 s. The text adds the unit in brackets here, while the
    // microsecond timestamp above is printed without one.
    Frame sound(audio, Timestamp(3, 1, 25));
    std::ostringstream os;
    os << sound;
    EXPECT_EQ(os.str(), "audio frame 1024 samples 48000Hz stereo fltp, pts 0.120000 (1/25)");

    // Setting one content keeps the other.
    sound.setPicture(picture);
    EXPECT_FALSE(sound.audioBuffer().empty());
    // rfind with position 0 tests for a prefix. A frame that holds both contents describes itself
    // as video.
    EXPECT_EQ(sound.debugDescription().rfind("video frame", 0), 0u);

    mmffmpeg::rect_t where(1, 2, 3, 4);
    video.setPosition(where);
    video.setFlags(Frame::FrameFlags(5));
    video.metadata().addValue("k", "v");
    Frame copy = video;
    EXPECT_EQ(copy.position(), where);
    EXPECT_EQ(copy.flags(), 5);
    EXPECT_EQ(copy.metadata().getValue("k"), "v");
}

TEST(Frame, FillAVFrame)
{
    FramePtr av(av_frame_alloc());
    try {
        Frame().fillAVFrame(av.get());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can not fill AVFrame from empty frame");
    }
    // A refused fill leaves the AVFrame as it was allocated, without a buffer or a time, so it can
    // be used again below.
    EXPECT_EQ(av->buf[0], nullptr);
    EXPECT_EQ(av->pts, AV_NOPTS_VALUE);

    Picture picture(mmffmpeg::rect_size_t{4, 4}, AV_PIX_FMT_GRAY8);
    Frame video(picture, Timestamp(40000));
    video.fillAVFrame(av.get());
    // Equal addresses show that the AVFrame refers to the picture's pixels and holds no copy.
    EXPECT_EQ(av->data[0], picture.getPlanes()[0]);
    EXPECT_EQ(av->pts, 40000);

    AudioBuffer audio(AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_S16);
    audio.setSampleRate(8000);
    audio.loadSamples({1, 2, 3});
    FramePtr av2(av_frame_alloc());
    Frame(audio, Timestamp(7, 1, 8000)).fillAVFrame(av2.get());
    EXPECT_EQ(av2->nb_samples, 3);
    EXPECT_EQ(av2->pts, 7); // in the timestamp's own unit
    EXPECT_EQ(reinterpret_cast<int16_t*>(av2->data[0])[2], 3);
}

TEST(Metadata, StoreAndListing)
{
    Metadata m;
    std::ostringstream empty;
    empty << m;
    EXPECT_EQ(empty.str(), "");

    EXPECT_EQ(m.getValue("absent"), "");
    EXPECT_EQ(m["absent"], "");
    EXPECT_FALSE(m.hasKey("absent"));

    m.addValue("live", true);
    m.addValue("archived", false);
    m.addValue("b", std::string("2"));
    // A string literal converts to bool more readily than to std::string, so the "1" expected
    // below shows that literals are stored as text and not as "true".
    m.addValue("a", "1");
    m.addValue("b", std::string("3"));
    EXPECT_EQ(m["live"], "true");
    EXPECT_EQ(m["archived"], "false");
    EXPECT_EQ(m["a"], "1");
    EXPECT_EQ(m["b"], "3");
    m.removeValue("archived");
    // Removing a key that is not there does nothing.
    m.removeValue("never");
    std::ostringstream os;
    os << m;
    // Entries come out sorted by key whatever the order of adding, with line breaks between them
    // but none at the end. The second value for "b" has replaced the first.
    EXPECT_EQ(os.str(), "a: 1\nb: 3\nlive: true");
}

TEST(Color, ParseAndWrite)
{
    struct Case {
        const char* text;
        Color expected;
        const char* written;
    } cases[] = {
        {"red", {255, 0, 0, 255}, "#ff0000ff"},
        {"0x0a0b0c", {10, 11, 12, 255}, "#0a0b0cff"},
        {"#00ff0080", {0, 255, 0, 128}, "#00ff0080"},
        {"white@0.5", {255, 255, 255, 127}, "#ffffff7f"},
    };
    for (const Case& c : cases) {
        Color color(c.text);
        EXPECT_EQ(color, c.expected) << c.text;
        std::ostringstream os;
        os << color;
        EXPECT_EQ(os.str(), c.written);
    }

    // Writing a colour leaves the stream's number format alone.
    std::ostringstream os;
    // Had the hexadecimal mode leaked out of the colour's output, the 255 would appear as "ff".
    os << Color(1, 2, 3, 4) << ' ' << 255;
    EXPECT_EQ(os.str(), "#01020304 255");

    try {
        Color bad("notacolour");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can not parse color value notacolour");
    }
}

TEST(Color, ReadFromStream)
{
    // Leading blanks are skipped and a colour ends at the next one, so two can be read in a row.
    std::istringstream in("  #00ff0080 blue");
    Color a, b;
    in >> a >> b;
    EXPECT_EQ(a, Color(0, 255, 0, 128));
    EXPECT_EQ(b, Color(0, 0, 255, 255));

    Color kept(1, 2, 3, 4);
    std::istringstream nothing("");
    // With nothing to read, the target keeps its old value and no exception is thrown, unlike the
    // unknown word below.
    nothing >> kept;
    EXPECT_EQ(kept, Color(1, 2, 3, 4));

    std::istringstream junk("zzz");
    EXPECT_THROW(junk >> kept, std::runtime_error);
}
