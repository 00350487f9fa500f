// The media inventory, rebuilt from the configuration tree.
#include <sysinfo/avledger.h>

#include "model_util.h"

#include <logger.h>

#include <exception>
#include <utility>

namespace sysinfo {

namespace {

// init is not virtual: it must be called on the concrete class.
template <typename Base, typename Source>
void addSource(MMCollection<Base>& list, std::shared_ptr<Source> source, const cfg::Node& root)
{
    // Source is deduced from the argument, so the concrete class's init runs. Calling it through a
    // Base pointer would skip the derived part, such as the default names.
    source->init(root);
    list.push_back(std::move(source));
}

// The section name without its first `cut` characters (the patterns
// guarantee the name is longer).
std::string suffix(const cfg::Node& section, std::string::size_type cut)
{
    return section.name.substr(cut);
}

// Each matching section yields one video and one audio source with the same id. Given a
// mediaSuffix, only the audio source's mediaId differs: "sourceUSBA1" gives id "USBA1" for both
// and mediaId "USBA1-audio".
template <typename Video, typename Audio>
void addNetworkSources(const cfg::Node& root, const char* pattern, MMCollection<VideoSource>& video,
                       MMCollection<AudioSource>& audio, const char* mediaSuffix = nullptr)
{
    for (const cfg::Node& section : selectSubNodes(root, pattern)) {
        std::string id = suffix(section, 6); // after "source"
        addSource(video, std::make_shared<Video>(id), root);
        auto a = std::make_shared<Audio>(id);
        if (mediaSuffix)
            a->mediaId = id + mediaSuffix;
        addSource(audio, std::move(a), root);
    }
}

} // namespace

MMCollection<AudioSource> AvLedger::getAudioCaptureSources(const cfg::Node& root)
{
    MMCollection<AudioSource> sources;
    // getAllSources refreshes the device list before the loop body runs, and init then takes card
    // and device from that same list.
    for (const auto& id : ALSASource::getAllSources()) {
        auto source = std::make_shared<ALSASource>(id);
        source->init(root);
        sources.push_back(std::move(source));
    }
    return sources;
}

MMCollection<VideoSource> AvLedger::getVideoCaptureSources(const cfg::Node& root, bool all)
{
    std::string filter;
    // Without the section or key the filter stays empty, which keeps all grabbers.
    if (!all)
        filter = detail::valueOf(detail::child(root, "sources"), "KSL_INPUTS");
    MMCollection<VideoSource> sources;
    for (const auto& id : CapkitVideoSource::getAllSources(filter)) {
        auto source = std::make_shared<CapkitVideoSource>(id);
        source->init(root);
        sources.push_back(std::move(source));
    }
    return sources;
}

void AvLedger::load(const cfg::Node& root)
{
    try {
        // Built aside and swapped in whole, so a failure leaves the last
        // complete inventory in place.
        AvLedger next;
        // The build order matters: groups choose from the sources, channels are given sources and
        // groups, and multi-channel recorders are given the channels. Each step sees only what was
        // added before it.
        next.audioSources = getAudioCaptureSources(root);
        next.videoSources = getVideoCaptureSources(root, false);

        addNetworkSources<NDIVideoSource, NDIAudioSource>(root, "sourceNDI[0-9]+",
                                                          next.videoSources, next.audioSources);
        addNetworkSources<RTSPVideoSource, RTSPAudioSource>(root, "sourceRTSP[0-9]+",
                                                            next.videoSources, next.audioSources);
        addNetworkSources<USBVideoSource, USBAudioSource>(
            root, "sourceUSB[A-Z0-9]+", next.videoSources, next.audioSources, "-audio");

        // Groups are resolved before the channel outputs below are added, so their expressions can
        // match only capture and network sources. Section "sourceGA" gives group id "A"; the empty
        // name is filled in by init.
        for (const cfg::Node& section : selectSubNodes(root, "sourceG[A-Z]+")) {
            auto group = std::make_shared<AVSourceGroup>(suffix(section, 7), "");
            group->init(root, next.audioSources, next.videoSources);
            next.sourceGroups.push_back(std::move(group));
        }

        // A separate pass over the same sections: the local sources of all channels must exist
        // before the first channel is initialised, so that channel 1 can find the output of
        // channel 2. Section "feednode2" gives source id "CHANNEL2".
        for (const cfg::Node& section : selectSubNodes(root, "feednode[0-9]+")) {
            std::string id = "CHANNEL" + suffix(section, 8);
            addSource(next.videoSources, std::make_shared<LocalChannelVideoSource>(id), root);
            // Only the exact text "on" adds an audio source; the video source is added regardless.
            if (detail::valueOf(section, "AUDIO") == "on")
                addSource(next.audioSources, std::make_shared<LocalChannelAudioSource>(id), root);
        }

        for (const cfg::Node& section : selectSubNodes(root, "feednode[0-9]+")) {
            auto channel
                = std::make_shared<LocalEncoderChannel>(suffix(section, 8), Channel::LOCAL_ENCODER);
            channel->init(root, next.audioSources, next.videoSources, next.sourceGroups);
            next.channels.push_back(channel);
            // The recorder is shared, not copied: the channel and the recorders list refer to the
            // same object.
            if (channel->recorder)
                next.recorders.push_back(channel->recorder);
        }

        for (const cfg::Node& section : selectSubNodes(root, "tapenodem[0-9]+")) {
            // Cutting 8 characters removes "tapenode" but keeps the "m": "tapenodem2" gives id
            // "m2", which cannot equal a purely numeric channel id.
            auto recorder = std::make_shared<MultiChannelRecorder>(suffix(section, 8));
            recorder->init(root, next.channels);
            next.recorders.push_back(std::move(recorder));
        }

        // Links can be set only now that the channels exist. Local sources get their names here
        // too, so they were still unnamed while groups and channels were being initialised. Source
        // "CHANNEL2" has channelId "2" and finds the channel from "feednode2".
        for (const auto& source : next.audioSources) {
            if (source->type != AudioSource::LOCAL_CHANNEL)
                continue;
            if (auto* local = dynamic_cast<LocalChannelAudioSource*>(source.get()))
                local->setChannel(next.channels.find(local->channelId));
        }
        for (const auto& source : next.videoSources) {
            if (source->type != VideoSource::LOCAL_CHANNEL)
                continue;
            if (auto* local = dynamic_cast<LocalChannelVideoSource*>(source.get()))
                local->setChannel(next.channels.find(local->channelId));
        }

        // From here on, vectors are only emptied and moved, which does not throw, so the inventory
        // cannot end up half replaced. Objects held elsewhere by shared_ptr outlive the swap, but
        // iterators into the old collections do not. No lock is taken, so callers must keep
        // readers out during load.
        recorders.clear();
        channels.clear();
        videoSources.clear();
        audioSources.clear();
        sourceGroups.clear();
        audioSources = std::move(next.audioSources);
        videoSources = std::move(next.videoSources);
        sourceGroups = std::move(next.sourceGroups);
        channels = std::move(next.channels);
        recorders = std::move(next.recorders);
    } catch (const std::exception& e) {
        // The partly built inventory has already been destroyed by unwinding. The failure shows
        // only in the log, as load returns nothing.
        logger::error(
            "media inventory: configuration not loaded, keeping the previous inventory: %s",
            e.what());
    }
}

} // namespace sysinfo
