// The media inventory: sources, source groups, channels and recorders built
// from the configuration tree and the capture devices present.
#pragma once

#include <cfg/node.h>
#include <sysinfo/audio_source.h>
#include <sysinfo/channel.h>
#include <sysinfo/layout.h>
#include <sysinfo/mmcollection.h>
#include <sysinfo/publisher.h>
#include <sysinfo/recorder.h>

namespace sysinfo {

class AvLedger {
public:
    // Rebuilds every collection from the configuration root. Never throws:
    // the new collections replace the old ones only when all are built.
    void load(const cfg::Node& root);

    static MMCollection<AudioSource> getAudioCaptureSources(const cfg::Node& root);
    // Filtered by sources/KSL_INPUTS unless `all` is set.
    static MMCollection<VideoSource> getVideoCaptureSources(const cfg::Node& root, bool all);

    MMCollection<AudioSource> audioSources;
    MMCollection<VideoSource> videoSources;
    MMCollection<AVSourceGroup> sourceGroups;
    MMCollection<Channel> channels;
    MMCollection<Recorder> recorders;
};

} // namespace sysinfo
