// The format state that ties the device's threads to the channel: the open
// kind, the video format and the audio rate, each with generation counters
// that keep frames out of the channel between a format change and the
// channel's reopening.
#pragma once

#include <atomic>

struct CaptureDeviceType;

// Device threads count `requested` up when the format changes; the main
// thread counts `applied` up once the channel carries it.
struct FormatGenerations {
    std::atomic<unsigned> requested{0};
    std::atomic<unsigned> applied{0};
    // The generation whose format the channel was last opened with.
    std::atomic<unsigned> read{0};

    bool pending() const { return requested.load() != applied.load(); }
    void reset();
};

// Fields are written before the requested generation is counted up and read
// after it, so device threads and the main thread share them without a lock.
struct FormatState {
    std::atomic<const CaptureDeviceType*> device{nullptr}; // the open kind
    // The channel's frame size (after rotation) and the source's refresh.
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<unsigned> frame_size{0};
    std::atomic<int> refresh{0};
    FormatGenerations video;
    std::atomic<int> audio_rate{0};
    FormatGenerations audio;
    // A mode above the platform's maximum: the device counts as disconnected.
    std::atomic<int> unsupported_mode{0};
    // An open failed with -28: the open loop stops retrying. Never cleared.
    std::atomic<int> no_retry{0};

    // False without a device.
    bool has_video() const;
    bool has_audio() const;
    // True while the open device has a video / audio change that the channel
    // does not carry yet.
    bool video_waits() const { return has_video() && video.pending(); }
    bool audio_waits() const { return has_audio() && audio.pending(); }
};

// The one format state, read-only: the device layer owns it and is the only
// writer (capture_device.cpp).
const FormatState& format_state();
