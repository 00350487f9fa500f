// Encoder channels and their settings, as the configuration describes them.
#pragma once

#include <cfg/node.h>
#include <sysinfo/audio_source.h>
#include <sysinfo/layout.h>
#include <sysinfo/mmcollection.h>

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sysinfo {

class ChannelRecorder;
class Publisher;

// Always owned by a std::shared_ptr before init, which hands out weak
// references to itself.
class Channel : public std::enable_shared_from_this<Channel>, private boost::noncopyable {
public:
    enum Type { LOCAL_ENCODER = 0 };

    Channel(std::string id, Type type);
    virtual ~Channel();

    // Name from grid<id>/CHANNELNAME, a new recorder, the publishers.
    void init(const cfg::Node& root);
    std::string restApiUri(std::string suffix) const;

    std::string id;
    Type type;
    std::string name;
    std::shared_ptr<ChannelRecorder> recorder;
    std::vector<std::shared_ptr<Publisher>> publishers;
};

class EncoderChannel : public Channel {
public:
    EncoderChannel(std::string id, Type type);

    // A value that is not a valid number leaves its field at 0 and is logged.
    void init(const cfg::Node& root);

    std::string videoCodec;
    std::uint32_t videoBitrate = 0;
    double fpsLimit = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string audioCodec;
    std::uint32_t audioChannels = 0;
    std::uint32_t audioSampleRate = 0;
    std::uint32_t audioBitrate = 0;
};

class LocalEncoderChannel : public EncoderChannel {
public:
    LocalEncoderChannel(std::string id, Type type);

    void init(const cfg::Node& root, MMCollection<AudioSource>& audioSources,
              MMCollection<VideoSource>& videoSources, MMCollection<AVSourceGroup>& groups);

    MMCollection<Layout> layouts;
    std::shared_ptr<Layout> activeLayout;
};

} // namespace sysinfo
