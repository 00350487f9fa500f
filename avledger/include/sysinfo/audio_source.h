// Audio and video sources, source groups and the listing of the capture
// devices present (ALSA capture PCMs, frame grabbers in sysfs).
#pragma once

#include <cfg/node.h>
#include <sysinfo/mmcollection.h>

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sysinfo {

class Channel;

class AudioSource : private boost::noncopyable {
public:
    enum Type { CAPTURE = 0, LOCAL_CHANNEL = 1, RTSP = 2, USB = 3, NDI = 4 };

    AudioSource(std::string id, Type type);
    virtual ~AudioSource();

    // Display name from section "source" + id: DISPLAYNAME, else DEFAULTNAME.
    void init(const cfg::Node& root);
    std::string restApiUri(std::string suffix) const;

    std::string id;
    Type type;
    std::string name;
    std::string mediaId;
};

class VideoSource : private boost::noncopyable {
public:
    enum Type { CAPTURE = 0, LOCAL_CHANNEL = 1, RTSP = 2, USB = 3, NDI = 4 };

    VideoSource(std::string id, Type type);
    virtual ~VideoSource();

    void init(const cfg::Node& root);
    std::string restApiUri(std::string suffix) const;

    std::string id;
    Type type;
    std::string name;
};

// An ALSA capture PCM of a capture card.
class ALSASource : public AudioSource {
public:
    explicit ALSASource(std::string id);

    // Also takes card, device and device name from the current device list.
    void init(const cfg::Node& root);
    std::string hwId() const;

    // Refreshes the device list; the ids of its capture-card PCMs ("HRR…").
    static std::vector<std::string> getAllSources();

    std::int32_t card = -1;
    std::int32_t device = -1;
    std::string deviceName;
};

// A frame grabber of the USB grabber driver or the capture-card module.
class CapkitVideoSource : public VideoSource {
public:
    explicit CapkitVideoSource(std::string id);

    // Grabber ids from sysfs; `filter` (POSIX extended, full match) keeps
    // matching ids; an empty filter, or one that cannot be used, keeps all.
    static std::vector<std::string> getAllSources(std::string filter);
};

class RTSPAudioSource : public AudioSource {
public:
    explicit RTSPAudioSource(std::string id);
    void init(const cfg::Node& root);
};

class RTSPVideoSource : public VideoSource {
public:
    explicit RTSPVideoSource(std::string id);
    void init(const cfg::Node& root);
};

class USBAudioSource : public AudioSource {
public:
    explicit USBAudioSource(std::string id);
    void init(const cfg::Node& root);
};

class USBVideoSource : public VideoSource {
public:
    explicit USBVideoSource(std::string id);
    void init(const cfg::Node& root);
};

class NDIAudioSource : public AudioSource {
public:
    explicit NDIAudioSource(std::string id);
    void init(const cfg::Node& root);
};

class NDIVideoSource : public VideoSource {
public:
    explicit NDIVideoSource(std::string id);
    void init(const cfg::Node& root);
};

// The output of one of the appliance's own channels ("CHANNEL" + channel id).
class LocalChannelAudioSource : public AudioSource {
public:
    explicit LocalChannelAudioSource(std::string id);
    void init(const cfg::Node& root);
    // Takes the channel's name; an empty reference only clears the link.
    void setChannel(std::shared_ptr<Channel> channel);

    std::string channelId;
    std::weak_ptr<Channel> channel;
};

class LocalChannelVideoSource : public VideoSource {
public:
    explicit LocalChannelVideoSource(std::string id);
    void init(const cfg::Node& root);
    void setChannel(std::shared_ptr<Channel> channel);

    std::string channelId;
    std::weak_ptr<Channel> channel;
};

struct AVSource {
    std::shared_ptr<AudioSource> audio;
    std::shared_ptr<VideoSource> video;
};

// Audio/video pairs chosen by expressions in section "sourceG" + id.
class AVSourceGroup {
public:
    AVSourceGroup(std::string id, std::string name);

    void init(const cfg::Node& root, MMCollection<AudioSource>& audioSources,
              MMCollection<VideoSource>& videoSources);
    std::string restApiUri(std::string suffix) const;

    std::string id;
    std::string name;
    std::vector<AVSource> sources;
};

namespace alsa {

struct DeviceInfo {
    std::int32_t card;
    std::int32_t device;
    std::string id;
    std::string name;
};

// Capture PCMs with one subdevice, in card then device order.
std::vector<DeviceInfo> loadCaptureDevices();
// Replaces the process-wide list; not to be run beside another listing.
void updateCaptureDevices();
const std::vector<DeviceInfo>& getCaptureDevices();

} // namespace alsa

} // namespace sysinfo
