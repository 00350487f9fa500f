// Statistics the supervision loop publishes on the status board: the frame
// rates and bitrates about once a second, the RTP statistics about every 10 s.
#pragma once

#include "core/input_stats.h"

// Ring of the last n RTP counter samples, for a sliding window.
struct RtpHistory {
    RtpCounters* entries;
    int count;
    int next;
};

RtpHistory* rtp_history_create(int n);
// A new window result (free() it), or null when it cannot be allocated.
RtpCounters* rtp_history_window(RtpHistory* history, const RtpCounters* current);
void rtp_history_free(RtpHistory* history);

// Each frame rate that moved by 0.1 or more since it was last published.
void publish_frame_rates();
void update_bitrates();
void publish_rtp_statistics();
