/*
 * Transport statistics of an input stream. FFmpeg 5.1 keeps the RTP receive
 * counters inside its private RTSP state; nothing public exposes them, so
 * there is nothing honest to report and the caller's figures stay as they are.
 */
#include "ffext.h"

int av_get_stream_statistics(AVFormatContext *s, AVStreamStatistics *stats, int stream_index)
{
    if (!s || !stats || stream_index < 0 || (unsigned)stream_index >= s->nb_streams)
        return AVERROR(EINVAL);
    return AVERROR(ENOSYS);
}
