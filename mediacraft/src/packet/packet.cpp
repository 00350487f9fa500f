#include <mmffmpeg/packet.h>

#include <cstring>

namespace mmffmpeg {

namespace {

void resetPacket(AVPacket& packet)
{
    packet = AVPacket();
    packet.data = nullptr;
    packet.size = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    av_init_packet(&packet);
#pragma GCC diagnostic pop
}

} // namespace

Packet::Packet() : AVPacket() { resetPacket(*this); }

Packet::Packet(const AVPacket& source) : Packet() { createAVPacketCopy(source); }

Packet::Packet(const Packet& other) : Packet() { createAVPacketCopy(other); }

Packet& Packet::operator=(const Packet& other)
{
    if (this != &other) {
        av_packet_unref(this);
        createAVPacketCopy(other);
    }
    return *this;
}

Packet::~Packet() { av_packet_unref(this); }

int Packet::createAVPacketCopy(const AVPacket& source)
{
    // Build the copy aside, so the source may alias this packet and a
    // failure leaves this packet empty rather than half made.
    AVPacket tmp = source;
    AVPacket copy;
    resetPacket(copy);
    int ret = 0;
    if (tmp.data && tmp.size > 0) {
        // A fresh buffer even when the source is reference-counted: copies
        // must never share payload bytes.
        ret = av_new_packet(&copy, tmp.size);
        if (ret >= 0)
            std::memcpy(copy.data, tmp.data, size_t(tmp.size));
    }
    if (ret >= 0)
        ret = av_packet_copy_props(&copy, &tmp);
    av_packet_unref(this);
    if (ret < 0) {
        av_packet_unref(&copy);
        return ret;
    }
    *static_cast<AVPacket*>(this) = copy;
    return 0;
}

} // namespace mmffmpeg
