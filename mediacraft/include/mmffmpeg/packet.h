// One compressed packet that owns a private copy of its payload.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace mmffmpeg {

// An AVPacket with member functions and no extra data, so it can be passed
// to any FFmpeg call taking an AVPacket*. Copies never share payload bytes.
class Packet : public AVPacket {
public:
    Packet();
    explicit Packet(const AVPacket& source);
    Packet(const Packet& other);
    // No move constructor on purpose: moving copies.
    Packet& operator=(const Packet& other);
    ~Packet();

    // Deep copy of every field, payload and side data into this (empty)
    // packet. Returns 0 or a negative FFmpeg error; on error the packet is empty.
    int createAVPacketCopy(const AVPacket& source);
    // The same deep copy, made into the payload buffer this packet already
    // has when nothing else references it and it is large enough, so that a
    // packet refilled again and again allocates only when a payload outgrows
    // it. Returns 0 or a negative FFmpeg error; on error the packet is empty.
    int refill(const AVPacket& source);

    int flags() const { return AVPacket::flags; }
    bool isKeyFrame() const { return (flags() & AV_PKT_FLAG_KEY) != 0; }
    int size() const { return AVPacket::size; }

    int64_t pts() const { return AVPacket::pts; }
    int64_t dts() const { return AVPacket::dts; }
    int64_t duration() const { return AVPacket::duration; }
    void setPTS(int64_t value) { AVPacket::pts = value; }
    void setDTS(int64_t value) { AVPacket::dts = value; }
    void setDuration(int64_t value) { AVPacket::duration = value; }

    // -1 (no stream) reads as all bits set.
    unsigned streamIndex() const { return static_cast<unsigned>(stream_index); }
    void setStreamIndex(unsigned index) { stream_index = static_cast<int>(index); }
};

} // namespace mmffmpeg
