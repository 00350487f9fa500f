#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <mmffmpeg/detail/ffhandle.h>
#include <mmffmpeg/frame.h>
#include <mmffmpeg/packet.h>
#include <mmffmpeg/timestamp.h>

namespace mmffmpeg {

// A demuxing input: packets in microseconds on the input's time origin,
// key-frame flags derived from the payload, decoders opened on demand.
// Owned by one thread; interrupt() may come from any thread.
class FormatContext {
public:
    FormatContext();
    FormatContext(FormatContext&& other);
    FormatContext(const FormatContext&) = delete;
    FormatContext& operator=(const FormatContext&) = delete;
    FormatContext& operator=(FormatContext&&) = delete;
    ~FormatContext();

    void setUrl(const std::string& url);
    void setInterruptCallback();

    // Opens the stored URL; an empty format name lets FFmpeg probe.
    // Throws std::runtime_error when the input or its stream info cannot be read.
    bool open(const std::string& formatName, bool findStreamInfo);
    void interrupt();

    // The next packet, or an empty pointer at the end of the input.
    std::shared_ptr<Packet> readPacket();
    // The same packet into the caller's, whose former contents it releases,
    // without a copy of the payload: for readers that keep one packet for a
    // whole stream. False at the end of the input (the packet is then empty).
    bool readPacketInto(AVPacket& packet);

    bool isEOF() const;
    bool isOpened() const;
    unsigned tracksNumber() const;
    AVStream* trackAtIndex(unsigned index) const;
    AVFormatContext* getAVFormatContext() const;
    void discardTrackAtIndex(unsigned index, AVDiscard mode);
    bool isStreamed() const;
    std::string metadata(const std::string& key) const;
    void seek(Timestamp position);

    AVCodecContext* getCodecContext(unsigned streamIndex);
    Frame decodePacket(std::shared_ptr<Packet> packet);
    void moveDecodersFromContext(FormatContext* other);

    void close();

    std::string debugDescription() const;

private:
    static int interruptCallback(void* opaque);
    void deriveTimeOrigin();

    std::string url_;
    detail::FFPtr<AVFormatContext> context_;
    int64_t timeOrigin_ = 0;
    // On the heap: FFmpeg copies the callback's opaque pointer into every
    // connection it opens, so the flag must not move with the object.
    std::unique_ptr<std::atomic<bool>> interrupted_;
    uint64_t packetsRead_ = 0;
    uint64_t droppedPackets_ = 0;
    bool rawPacketInput_ = false;
    bool eof_ = false;
    bool useInterruptCallback_ = false;
    std::unordered_map<int, detail::FFPtr<AVCodecContext>> decoders_;
};

std::ostream& operator<<(std::ostream& out, const FormatContext& context);

} // namespace mmffmpeg
