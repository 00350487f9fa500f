/*
 * Gives each FFmpeg object type its matching release call, chosen by overload, so one functor
 * serves owners of them all. Where a call takes the pointer's address, it clears just the local
 * parameter and not the owner's copy.
 */
#include <mmffmpeg/detail/ffhandle.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace mmffmpeg {
namespace detail {

void FFFree::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void FFFree::operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
// Closes the input along with freeing it, so this fits demuxing contexts.
void FFFree::operator()(AVFormatContext* context) const { avformat_close_input(&context); }
void FFFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void FFFree::operator()(AVIOContext* io) const { avio_closep(&io); }
void FFFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void FFFree::operator()(SwrContext* context) const { swr_free(&context); }
void FFFree::operator()(SwsContext* context) const { sws_freeContext(context); }

} // namespace detail
} // namespace mmffmpeg
