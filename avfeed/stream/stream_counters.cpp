/*
 * Keeps bitrate and RTP figures for video and audio, indexed by StreamMedia, under one mutex.
 * stream_counters_start prepares the media an input has, stream_counters_packet feeds them, and
 * two readers fetch them. stream_counters_stop ends only the RTP session and leaves the bitrate
 * state alone.
 */
#include "stream/stream_counters.h"

#include <mutex>

#include <ffext.h>

extern "C" {
#include <libavutil/time.h>
}

namespace {

struct MediaCounters {
    AVBitrateState bitrate{};
    RtpCounters rtp{};
    bool in_session = false; // an RTSP input with this media runs
    bool rtp_known = false;  // the demuxer gave counters in this session
};

// The stream threads feed the counters while the supervision loop reads them.
std::mutex g_mutex;
MediaCounters g_media[2];
unsigned g_session = 0;

} // namespace

void stream_counters_start(bool video, bool audio, bool rtsp)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const bool present[2] = {video, audio};
    // A new number marks counters that began again from zero, so they cannot be compared with
    // those read before.
    if (rtsp)
        ++g_session;
    for (int m = 0; m < 2; m++) {
        if (!present[m])
            continue;
        av_fix_bitrate(&g_media[m].bitrate, 0, av_gettime());
        if (rtsp) {
            g_media[m].rtp = RtpCounters{};
            g_media[m].in_session = true;
            g_media[m].rtp_known = false;
        }
    }
}

void stream_counters_stop()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (MediaCounters& m : g_media) {
        m.in_session = false;
        m.rtp_known = false;
    }
}

void stream_counters_packet(StreamMedia media, int size, int64_t now, AVFormatContext* format, int stream_index)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    MediaCounters& m = g_media[media];
    av_fix_bitrate(&m.bitrate, size, now);
    // A negative result leaves rtp_known as it was, so counters once given stay readable for the
    // session.
    if (av_get_stream_statistics(format, &m.rtp, stream_index) >= 0)
        m.rtp_known = true;
}

int stream_bitrate(StreamMedia media, int64_t now)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return av_calculate_bitrate(&g_media[media].bitrate, now);
}

bool stream_rtp_counters(StreamMedia media, RtpCounters* out, unsigned* session)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const MediaCounters& m = g_media[media];
    // Both flags are needed: packets of an input that is not RTSP could set rtp_known, but never
    // in_session. On false the outputs stay untouched.
    if (!m.in_session || !m.rtp_known)
        return false;
    *out = m.rtp;
    *session = g_session;
    return true;
}
