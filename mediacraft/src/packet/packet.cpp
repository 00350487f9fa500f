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

int Packet::refill(const AVPacket& source)
{
    if (&source == this)
        return 0;
    AVBufferRef* own = buf;
    const size_t needed = size_t(source.size) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (!source.data || source.size <= 0 || !own || !av_buffer_is_writable(own) || own->size < needed)
        return createAVPacketCopy(source);

    // Everything but the buffer goes, as in a fresh packet.
    buf = nullptr;
    av_packet_unref(this);
    int ret = av_packet_copy_props(this, &source);
    if (ret < 0) {
        av_packet_unref(this);
        av_buffer_unref(&own);
        return ret;
    }
    buf = own;
    data = own->data;
    AVPacket::size = source.size;
    std::memmove(data, source.data, size_t(source.size));
    std::memset(data + source.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return 0;
}

} // namespace mmffmpeg
