// One picture composition of an encoder channel and the sources it uses.
#pragma once

#include <cfg/node.h>
#include <sysinfo/audio_source.h>
#include <sysinfo/mmcollection.h>

#include <memory>
#include <string>

namespace sysinfo {

class Channel;

class Layout {
public:
    Layout(std::string id, std::weak_ptr<Channel> channel);

    // name := NAME, settings := SETTINGS of the layout's node.
    void init(const cfg::Node& node);
    // Resolves the sources the settings JSON names; never throws. Settings
    // that cannot be read leave no audio and video sources.
    void parse(MMCollection<AudioSource>& audio, MMCollection<VideoSource>& video,
               MMCollection<AVSourceGroup>& groups);
    // "" once the channel is gone.
    std::string restApiUri(std::string suffix) const;

    std::string id;
    std::string name;
    std::string settings;
    std::weak_ptr<Channel> channel;
    MMCollection<AudioSource> audioSources;
    MMCollection<VideoSource> videoSources;
    MMCollection<AVSourceGroup> sourceGroups;
};

} // namespace sysinfo
