/*
 * Publishes frame rates, bitrates and RTP reception figures to the input's status board. Frame
 * rates are written only when they moved noticeably, while bitrates are written on each call. RTP
 * counters run from the start of a session, so each medium keeps a ring of past samples, and what
 * gets published is the difference across that ring. The last published rates and both rings are
 * file-wide state without a lock.
 */
#include "supervisor/supervision_stats.h"

#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/time.h>
}

#include "core/avfeed_log.h"
#include "devices/capture_device.h"
#include "devices/format_state.h"
#include "devices/frame_path.h"
#include "stream/stream_counters.h"

namespace {

float g_published_output_fps = 0;
float g_published_input_fps = 0;

// The history of one media's RTP counters and the session it belongs to.
struct RtpPublication {
    RtpHistory* history = nullptr;
    unsigned session = 0;
};
// Indexed directly by the StreamMedia value, which must therefore stay below 2.
RtpPublication g_rtp[2];

void publish_rtp(StreamMedia media, const char* type)
{
    RtpPublication& p = g_rtp[media];
    RtpCounters current{};
    unsigned session = 0;
    if (!stream_rtp_counters(media, &current, &session)) {
        rtp_history_free(p.history);
        p.history = nullptr;
        return;
    }
    // A new session starts counting afresh, so samples of the old one must not serve as its
    // baseline. If the new ring cannot be allocated, the window call below gets null and nothing
    // is published this time.
    if (!p.history || session != p.session) {
        rtp_history_free(p.history);
        p.history = rtp_history_create(60);
        p.session = session;
    }
    RtpCounters* r = rtp_history_window(p.history, &current);
    if (!r)
        return;
    log_message(AVF_LOG_DEBUG, "rtp statistics: type: %s expected_packets: %d received_packets: %d jitter: %d loss: %2.2f%%\n",
                type, int(r->expected_packets), int(r->received_packets), int(r->jitter), rtp_loss_ratio(r));
    if (media == STREAM_VIDEO)
        input_stats().set_video_statistics(r);
    else
        input_stats().set_audio_statistics(r);
    free(r);
}

} // namespace

RtpHistory* rtp_history_create(int n)
{
    if (n <= 0)
        return nullptr;
    RtpHistory* h = static_cast<RtpHistory*>(calloc(1, sizeof(RtpHistory)));
    if (!h)
        return nullptr;
    // Zeroed entries matter: until the ring has filled, the oldest entry reads as 0 and the window
    // covers everything since the start.
    h->entries = static_cast<RtpCounters*>(calloc(size_t(n), sizeof(RtpCounters)));
    if (!h->entries) {
        free(h);
        return nullptr;
    }
    h->count = n;
    return h;
}

// Stores the sample, then subtracts the entry that will be overwritten next, which is the oldest.
// With 3 entries and expected counts 100, 250, 400, 600, the results are 100, 250, 300 (400 - 100)
// and 350 (600 - 250). Jitter is passed on as it is, not as a difference.
RtpCounters* rtp_history_window(RtpHistory* history, const RtpCounters* current)
{
    if (!history || !current)
        return nullptr;
    RtpCounters* r = static_cast<RtpCounters*>(calloc(1, sizeof(RtpCounters)));
    if (!r)
        return nullptr;
    const int i = history->next;
    history->entries[i].expected_packets = current->expected_packets;
    history->entries[i].received_packets = current->received_packets;
    history->next = (i + 1) % history->count;
    const RtpCounters& oldest = history->entries[history->next];
    r->jitter = current->jitter;
    if (current->expected_packets - oldest.expected_packets >= 0) {
        r->expected_packets = current->expected_packets - oldest.expected_packets;
        r->received_packets = current->received_packets - oldest.received_packets;
        return r;
    }
    // The counters restarted: what they hold now is all since the restart.
    for (int k = 0; k < history->count; k++)
        if (k != i)
            history->entries[k] = RtpCounters{};
    r->expected_packets = current->expected_packets;
    r->received_packets = current->received_packets;
    return r;
}

void rtp_history_free(RtpHistory* history)
{
    if (!history)
        return;
    free(history->entries);
    free(history);
}

void publish_frame_rates()
{
    const float out = float(output_rate());
    // Compared with the published value, not the last measured one, so slow drift still shows:
    // after 25.00, a rate of 25.06 is held back and 25.12 goes out.
    if (std::fabs(out - g_published_output_fps) >= 0.1f) {
        g_published_output_fps = out;
        input_stats().set_fps(out);
    }
    const float in = float(input_rate());
    if (std::fabs(in - g_published_input_fps) >= 0.1f) {
        g_published_input_fps = in;
        input_stats().set_input_fps(in);
    }
}

void update_bitrates()
{
    const CaptureDeviceType* d = current_capture_device();
    if (!d)
        return;
    const int64_t now = av_gettime();
    if (format_state().has_video() && d->type != CAPTURE_DEVICE_GRABBER)
        input_stats().set_video_bitrate(stream_bitrate(STREAM_VIDEO, now));
    if (format_state().has_audio())
        input_stats().set_audio_bitrate(stream_bitrate(STREAM_AUDIO, now));
}

void publish_rtp_statistics()
{
    if (format_state().has_video())
        publish_rtp(STREAM_VIDEO, "Video");
    if (format_state().has_audio())
        publish_rtp(STREAM_AUDIO, "Audio");
}
