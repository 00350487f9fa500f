// Owning pointers to FFmpeg objects for mediacraft's own classes and tests
// (not part of its interface): one deleter, each kind freed by its own call.
#pragma once

#include <memory>

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;
struct SwsContext;

namespace mmffmpeg {
namespace detail {

struct FFFree {
    void operator()(AVCodecContext* context) const;  // avcodec_free_context
    void operator()(AVDictionary* dictionary) const; // av_dict_free
    void operator()(AVFormatContext* context) const; // avformat_close_input: opened or only allocated
    void operator()(AVFrame* frame) const;           // av_frame_free
    void operator()(AVIOContext* io) const;          // avio_closep: one opened with avio_open
    void operator()(AVPacket* packet) const;         // av_packet_free
    void operator()(SwrContext* context) const;      // swr_free
    void operator()(SwsContext* context) const;      // sws_freeContext
};

template <typename T>
using FFPtr = std::unique_ptr<T, FFFree>;

} // namespace detail
} // namespace mmffmpeg
