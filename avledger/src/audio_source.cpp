// Audio and video sources and source groups.
#include <sysinfo/audio_source.h>
#include <sysinfo/channel.h>

#include "model_util.h"

#include <logger.h>

#include <cstdio>
#include <utility>

namespace sysinfo {

using detail::child;
using detail::valueOf;

namespace {

// DISPLAYNAME, else DEFAULTNAME of the section "source" + id; false when
// there is no such section.
bool sectionName(const cfg::Node& root, const std::string& id, std::string& name)
{
    // The section is looked up under root by joining the prefix and the id, so id "NDI2" reads
    // section "sourceNDI2". A missing one is told by the address of the shared nullNode, not by
    // empty content: a section that exists without either key returns true and leaves name empty,
    // while a missing section leaves name as it was.
    const cfg::Node& section = child(root, "source" + id);
    if (&section == &cfg::Node::nullNode)
        return false;
    name = valueOf(section, "DISPLAYNAME");
    if (name.empty())
        name = valueOf(section, "DEFAULTNAME");
    return true;
}

// A default name: the type word, then the id without its first `cut` characters.
void defaultName(std::string& name, const std::string& id, const char* word,
                 std::string::size_type cut)
{
    // A configured name wins. Otherwise word replaces the first cut characters of the id: "RTSP3"
    // with cut 4 becomes "RTSP 3". substr throws std::out_of_range when the id is shorter than
    // cut, so ids must carry their type prefix.
    if (name.empty())
        name = word + id.substr(cut);
}

// Picks a single source: the expression is compiled once and tested against each id in collection
// order, so when several ids match, the one added first is taken. An empty result means nothing
// was selected.
template <typename Source>
std::shared_ptr<Source> firstFullMatch(const MMCollection<Source>& sources,
                                       const std::string& expression, const std::string& group,
                                       const char* key)
{
    detail::FullMatch match(expression);
    if (!match.valid()) {
        logger::warning("source group %s: %s '%s' is not a valid expression; it selects nothing",
                        group.c_str(), key, expression.c_str());
        return {};
    }
    for (const auto& source : sources) {
        // Empty entries are skipped, because the id is read through the pointer.
        if (!source)
            continue;
        switch (match.test(source->id)) {
        case detail::FullMatch::Match:
            return source;
        case detail::FullMatch::NoMatch:
            break;
        // A matching failure ends the search instead of moving on to the next source, so a later
        // source is not picked when an earlier one could not be tested.
        case detail::FullMatch::Failed:
            logger::warning("source group %s: %s '%s' is too complex to match; it selects nothing",
                            group.c_str(), key, expression.c_str());
            return {};
        }
    }
    return {};
}

} // namespace

// The parameter id hides the member and has been moved from by the time mediaId is set, hence
// this->id. This relies on id being declared before mediaId in the class.
AudioSource::AudioSource(std::string id, Type type)
    : id(std::move(id)), type(type), mediaId(this->id)
{
}

AudioSource::~AudioSource() = default;

// The result is ignored: without a section the name stays empty, and the derived classes then
// supply a default.
void AudioSource::init(const cfg::Node& root) { sectionName(root, id, name); }

std::string AudioSource::restApiUri(std::string suffix) const
{
    return "/api/sources/" + id + "/" + suffix;
}

VideoSource::VideoSource(std::string id, Type type) : id(std::move(id)), type(type) { }

VideoSource::~VideoSource() = default;

void VideoSource::init(const cfg::Node& root) { sectionName(root, id, name); }

std::string VideoSource::restApiUri(std::string suffix) const
{
    return "/sources/" + id + "/" + suffix;
}

ALSASource::ALSASource(std::string id) : AudioSource(std::move(id), CAPTURE) { }

void ALSASource::init(const cfg::Node& root)
{
    AudioSource::init(root);
    // Reads the list as last refreshed and does not refresh it. An id that is not in the list
    // keeps card and device at -1 and an empty deviceName.
    for (const auto& dev : alsa::getCaptureDevices()) {
        if (dev.id == id) {
            card = dev.card;
            device = dev.device;
            deviceName = dev.name;
            break;
        }
    }
    if (name.empty())
        name = id;
}

std::string ALSASource::hwId() const
{
    // 32 bytes are enough: "hw:", two 32-bit numbers of up to 11 characters, the comma and the
    // terminator need 27.
    char text[32];
    std::snprintf(text, sizeof text, "hw:%d,%d", card, device);
    return text;
}

CapkitVideoSource::CapkitVideoSource(std::string id) : VideoSource(std::move(id), CAPTURE) { }

RTSPAudioSource::RTSPAudioSource(std::string id) : AudioSource(std::move(id), RTSP) { }

void RTSPAudioSource::init(const cfg::Node& root)
{
    AudioSource::init(root);
    defaultName(name, id, "RTSP ", 4);
}

RTSPVideoSource::RTSPVideoSource(std::string id) : VideoSource(std::move(id), RTSP) { }

void RTSPVideoSource::init(const cfg::Node& root)
{
    VideoSource::init(root);
    defaultName(name, id, "RTSP ", 4);
}

USBAudioSource::USBAudioSource(std::string id) : AudioSource(std::move(id), USB) { }

void USBAudioSource::init(const cfg::Node& root)
{
    AudioSource::init(root);
    // Gives "USB-A1" for id "USBA1".
    defaultName(name, id, "USB-", 3);
}

USBVideoSource::USBVideoSource(std::string id) : VideoSource(std::move(id), USB) { }

void USBVideoSource::init(const cfg::Node& root)
{
    VideoSource::init(root);
    defaultName(name, id, "USB-", 3);
}

NDIAudioSource::NDIAudioSource(std::string id) : AudioSource(std::move(id), NDI) { }

void NDIAudioSource::init(const cfg::Node& root)
{
    AudioSource::init(root);
    defaultName(name, id, "NDI ", 3);
}

NDIVideoSource::NDIVideoSource(std::string id) : VideoSource(std::move(id), NDI) { }

void NDIVideoSource::init(const cfg::Node& root)
{
    VideoSource::init(root);
    defaultName(name, id, "NDI ", 3);
}

LocalChannelAudioSource::LocalChannelAudioSource(std::string id)
    : AudioSource(std::move(id), LOCAL_CHANNEL)
{
}

// Drops "CHANNEL", so "CHANNEL12" gives "12", the form in which channel ids are looked up. An id
// shorter than 7 characters throws std::out_of_range. No name is set here; it arrives with
// setChannel.
void LocalChannelAudioSource::init(const cfg::Node&) { channelId = id.substr(7); }

void LocalChannelAudioSource::setChannel(std::shared_ptr<Channel> ch)
{
    // Held weakly, so a source does not keep its channel alive. The name is copied once and does
    // not follow later changes of the channel's name.
    channel = ch;
    if (ch)
        name = ch->name;
}

LocalChannelVideoSource::LocalChannelVideoSource(std::string id)
    : VideoSource(std::move(id), LOCAL_CHANNEL)
{
}

void LocalChannelVideoSource::init(const cfg::Node&) { channelId = id.substr(7); }

void LocalChannelVideoSource::setChannel(std::shared_ptr<Channel> ch)
{
    channel = ch;
    if (ch)
        name = ch->name;
}

AVSourceGroup::AVSourceGroup(std::string id, std::string name)
    : id(std::move(id)), name(std::move(name))
{
}

void AVSourceGroup::init(const cfg::Node& root, MMCollection<AudioSource>& audioSources,
                         MMCollection<VideoSource>& videoSources)
{
    // Cleared before the section is looked up, so a repeated init does not append to old pairs,
    // and a missing section leaves the group without pairs but with its previous name.
    sources.clear();
    const cfg::Node& section = child(root, "sourceG" + id);
    if (&section == &cfg::Node::nullNode)
        return;
    name = valueOf(section, "DISPLAYNAME");
    if (name.empty())
        name = valueOf(section, "DEFAULTNAME");
    if (name.empty())
        name = id;
    // Subsections 1, 2, 3, ...; numbering ends at the first gap.
    for (unsigned long n = 1;; ++n) {
        // With subsections 1, 2 and 4, only 1 and 2 are read.
        const cfg::Node& sub = child(section, std::to_string(n));
        if (&sub == &cfg::Node::nullNode)
            break;
        AVSource pair;
        const std::string& audio = valueOf(sub, "AUDIOSOURCE");
        if (!audio.empty())
            pair.audio = firstFullMatch(audioSources, audio, id, "AUDIOSOURCE");
        const std::string& video = valueOf(sub, "VIDEOSOURCE");
        if (!video.empty())
            pair.video = firstFullMatch(videoSources, video, id, "VIDEOSOURCE");
        // One half is enough: a pair may have only audio or only video, so users must check both
        // pointers. A subsection that selects neither is dropped, which means positions in sources
        // need not equal subsection numbers.
        if (pair.audio || pair.video)
            sources.push_back(std::move(pair));
    }
}

std::string AVSourceGroup::restApiUri(std::string suffix) const
{
    return "/sources/G" + id + "/" + suffix;
}

} // namespace sysinfo
