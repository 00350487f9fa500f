// Encoder channels: name, publishers, recorder, encoder settings, layouts.
#include <sysinfo/channel.h>
#include <sysinfo/publisher.h>
#include <sysinfo/recorder.h>

#include "model_util.h"

#include <logger.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sysinfo {

using detail::child;
using detail::valueOf;

namespace {

// Upper bound for each 32-bit setting, checked in 64-bit arithmetic before a result is narrowed.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Only logs. The "using 0" holds because callers zero the field beforehand and a failed read
// leaves it untouched.
void invalid(const std::string& channel, const char* key, const std::string& text)
{
    logger::warning("channel %s: %s '%s' is not a valid value; using 0", channel.c_str(), key,
                    text.c_str());
}

// The sign is checked on the text because the standard and Boost readers accept "-1" for unsigned
// types and wrap it to a huge number. Blank text counts as not negative and is left for the reader
// to reject.
bool negative(const std::string& text)
{
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            return c == '-';
    }
    return false;
}

// The number `read` takes from the text, times `scale`; negative numbers and
// results beyond 32 bits are invalid.
template <typename Read>
bool scaledUnsigned(const std::string& text, std::uint64_t scale, std::uint32_t& out, Read read)
{
    if (negative(text))
        return false;
    try {
        std::uint64_t v = read(text);
        // Dividing the limit keeps the multiplication from overflowing: with scale 1000 the
        // largest accepted number is 4294967, stored as 4294967000, while 4294968 is refused.
        if (v > kMax32 / scale)
            return false;
        out = static_cast<std::uint32_t>(v * scale);
        return true;
    } catch (const std::logic_error&) {
        // std::stoull reports both unreadable and out-of-range text with subclasses of
        // logic_error; bad_lexical_cast is not one, so it needs its own handler.
        return false;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

// std::stoul's reading: leading blanks, trailing text ignored.
bool leadingUnsigned(const std::string& text, std::uint64_t scale, std::uint32_t& out)
{
    // With scale 1000, "2500k" is read as 2500 and stored as 2500000.
    return scaledUnsigned(text, scale, out, [](const std::string& t) { return std::stoull(t); });
}

// boost::lexical_cast's reading: the whole text is a decimal number.
bool wholeUnsigned(const std::string& text, std::uint64_t scale, std::uint32_t& out)
{
    // Stricter than leadingUnsigned: "44100 Hz" and empty text are both refused.
    return scaledUnsigned(text, scale, out, [](const std::string& t) {
        return boost::lexical_cast<std::uint32_t>(t);
    });
}

// Returns a reference to the argument itself when the name is not in the table, so the argument
// must outlive the use of the result.
const std::string& normalizeAudioCodecId(const std::string& encoder)
{
    static const std::map<std::string, std::string> CodecIds = {
        {"pcm_s16le", "pcm"}, {"libmp3lame", "mp3"}, {"libfaac", "aac"},
        {"pcm_alaw", "pcma"}, {"pcm_mulaw", "pcmu"},
    };
    auto it = CodecIds.find(encoder);
    return it == CodecIds.end() ? encoder : it->second;
}

} // namespace

Channel::Channel(std::string id, Type type) : id(std::move(id)), type(type) { }

Channel::~Channel() = default;

// The channel must already be owned by a shared_ptr, since shared_from_this() fails otherwise;
// this work therefore cannot move into the constructor.
void Channel::init(const cfg::Node& root)
{
    // The id selects the sections: id "3" reads "grid3" and "feednode3".
    name = valueOf(child(root, "grid" + id), "CHANNELNAME");
    const cfg::Node& feed = child(root, "feednode" + id);
    std::shared_ptr<Channel> self = shared_from_this();

    recorder = std::make_shared<ChannelRecorder>(self);
    recorder->init(root);

    publishers.clear();
    for (const auto& node : child(feed, "publish").children) {
        if (auto publisher = Publisher::create(*node, self))
            publishers.push_back(std::move(publisher));
    }
}

std::string Channel::restApiUri(std::string suffix) const
{
    return "/channels/" + id + "/" + suffix;
}

EncoderChannel::EncoderChannel(std::string id, Type type) : Channel(std::move(id), type) { }

void EncoderChannel::init(const cfg::Node& root)
{
    Channel::init(root);
    const cfg::Node& feed = child(root, "feednode" + id);

    // Everything is reset first, so that a repeated init leaves no setting from the previous
    // configuration. Without a CODEC the video fields stay at these zeros.
    videoCodec.clear();
    videoBitrate = 0;
    fpsLimit = 0;
    width = 0;
    height = 0;
    videoCodec = valueOf(feed, "CODEC");
    if (!videoCodec.empty()) {
        const std::string& vbitrate = valueOf(feed, "VBITRATE");
        if (!vbitrate.empty() && !leadingUnsigned(vbitrate, 1000, videoBitrate))
            invalid(id, "VBITRATE", vbitrate);

        const std::string& fps = valueOf(feed, "FPSLIMIT");
        if (!fps.empty()) {
            try {
                fpsLimit = std::stod(fps);
            } catch (const std::logic_error&) {
                invalid(id, "FPSLIMIT", fps);
            }
        }

        const std::string& size = valueOf(feed, "FRAMESIZE");
        if (!size.empty()) {
            std::vector<std::string> pieces;
            boost::split(pieces, size, boost::is_any_of("xX"));
            // Both halves go through temporaries, so "1280xabc" leaves width and height at 0
            // instead of setting only one. "1280x720x2" splits into three pieces and is refused.
            std::uint32_t w = 0, h = 0;
            if (pieces.size() == 2 && leadingUnsigned(pieces[0], 1, w)
                && leadingUnsigned(pieces[1], 1, h)) {
                width = w;
                height = h;
            } else {
                invalid(id, "FRAMESIZE", size);
            }
        }
    }

    audioCodec.clear();
    audioChannels = 0;
    audioSampleRate = 0;
    audioBitrate = 0;
    const std::string& audio = valueOf(feed, "AUDIO");
    // The comparison is exact and case-sensitive; other text leaves the audio codec empty and its
    // numbers 0.
    if (audio != "on" && audio != "yes")
        return;

    const std::string& preset = valueOf(feed, "AUDIOPRESET");
    // "libmp3lame;44100" gives codec "mp3" and rate 44100.
    auto semicolon = preset.find(';');
    audioCodec = normalizeAudioCodecId(preset.substr(0, semicolon));
    if (audioCodec.empty())
        return;

    // Without a ';' the whole preset is taken as the sample rate.
    std::string rate = semicolon == std::string::npos ? preset : preset.substr(semicolon + 1);
    // The outcome is kept because an explicit 0 and an unreadable rate both leave 0 in the field,
    // and only the former may become 22050.
    bool rateRead = wholeUnsigned(rate, 1, audioSampleRate);
    if (!rateRead)
        invalid(id, "AUDIOPRESET sample rate", rate);
    const std::string& channels = valueOf(feed, "AUDIOCHANNELS");
    bool channelsRead = wholeUnsigned(channels, 1, audioChannels);
    if (!channelsRead)
        invalid(id, "AUDIOCHANNELS", channels);

    // 0 asks for the encoder's defaults; a value that could not be read stays 0.
    if (rateRead && audioSampleRate == 0)
        audioSampleRate = 22050;
    if (channelsRead && audioChannels == 0)
        audioChannels = 1;

    // Non-zero only for codecs whose bit rate follows from the sample format; the others take it
    // from AUDIOBITRATE.
    unsigned bitsPerSample = audioCodec == "pcm"         ? 16
        : (audioCodec == "pcma" || audioCodec == "pcmu") ? 8
                                                         : 0;
    if (bitsPerSample) {
        // For "pcm" at 44100 with 2 channels this is 44100 * 2 * 16 = 1411200. An unreadable rate
        // or channel count makes it 0.
        std::uint64_t rateBits = std::uint64_t(audioSampleRate) * audioChannels * bitsPerSample;
        if (rateBits <= kMax32)
            audioBitrate = static_cast<std::uint32_t>(rateBits);
        else
            invalid(id, "AUDIOPRESET bit rate", preset);
    } else {
        const std::string& bitrate = valueOf(feed, "AUDIOBITRATE");
        if (!wholeUnsigned(bitrate, 1000, audioBitrate))
            invalid(id, "AUDIOBITRATE", bitrate);
    }
}

LocalEncoderChannel::LocalEncoderChannel(std::string id, Type type)
    : EncoderChannel(std::move(id), type)
{
}

void LocalEncoderChannel::init(const cfg::Node& root, MMCollection<AudioSource>& audioSources,
                               MMCollection<VideoSource>& videoSources,
                               MMCollection<AVSourceGroup>& groups)
{
    // Must run first: it sets the name that the fallbacks at the end test.
    EncoderChannel::init(root);
    const cfg::Node& feed = child(root, "feednode" + id);

    layouts.clear();
    activeLayout.reset();
    // The channel holds its layouts, so they are handed a weak pointer; a strong one back could
    // keep both alive forever.
    std::weak_ptr<Channel> self = shared_from_this();
    for (const auto& node : child(feed, "layouts").children) {
        auto layout = std::make_shared<Layout>(node->name, self);
        layout->init(*node);
        layouts.push_back(std::move(layout));
    }

    std::vector<std::string> order;
    // Splitting empty text still yields one empty entry, so the order list is never empty.
    boost::split(order, valueOf(feed, "LAYOUT_ORDER"), boost::is_any_of(","));
    if (!layouts.empty())
        layouts.sort(order.begin(), order.end());

    // The lookup may find nothing, leaving no active layout. Only the active layout is parsed
    // against the shared source collections.
    activeLayout = layouts.find(valueOf(feed, "ACTIVE_LAYOUT"));
    if (activeLayout)
        activeLayout->parse(audioSources, videoSources, groups);

    // An unnamed channel borrows a name only when the choice is unambiguous: one layout, which is
    // active, holding either one group or one video source but not both. A LOCAL_CHANNEL source
    // does not lend its name.
    if (name.empty() && layouts.size() == 1 && layouts.front() == activeLayout) {
        const Layout& only = *activeLayout;
        if (only.sourceGroups.size() == 1 && only.videoSources.empty())
            name = only.sourceGroups.front()->name;
        else if (only.sourceGroups.empty() && only.videoSources.size() == 1
                 && only.videoSources.front()->type != VideoSource::LOCAL_CHANNEL)
            name = only.videoSources.front()->name;
    }
    // Also catches a borrowed name that was itself empty; id "3" becomes "Channel 3".
    if (name.empty())
        name = "Channel " + id;
}

} // namespace sysinfo
