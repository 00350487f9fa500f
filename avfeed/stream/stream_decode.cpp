#include "stream/stream_decode.h"

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <ffext.h>

#include "core/avfeed_log.h"
#include "core/options.h"
#include "core/timestamps.h"
#include "devices/capture_device.h"
#include "devices/frame_path.h"
#include "stream/clock_skew.h"
#include "stream/stream_counters.h"
#include "stream/stream_decode_timing.h"
#include "stream/stream_state.h"
#include "supervisor/avfeed.h"

namespace {

// A stream time in microseconds, or AV_NOPTS_VALUE when there is none or it
// is no usable time.
int64_t stream_time_us(int64_t pts, AVRational time_base)
{
    if (pts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    const int64_t us = av_rescale_q(pts, time_base, AV_TIME_BASE_Q);
    return timestamp_usable(us) ? us : AV_NOPTS_VALUE;
}

// The wall-clock time of a decoded frame: the input's origin plus its time
// since the stream's start. False when a hostile origin, start or stamp puts
// it beyond what can be represented; the first of a run of such frames is
// logged.
bool frame_timestamp(StreamInput* s, StreamMedia media, const AVStream* st, const AVFrame* frame, int64_t* out)
{
    bool ok = true;
    if (frame->pts == AV_NOPTS_VALUE) {
        *out = av_gettime();
    } else {
        const int64_t us = stream_time_us(frame->pts, st->time_base);
        ok = us != AV_NOPTS_VALUE && combine_timestamp(s->time_origin.load(), us, s->start_offset, out);
    }
    if (!ok && !s->bad_time[media])
        log_message(AVF_LOG_WARNING, "%s frame time cannot be represented (pts %lld) in %s, frame dropped\n",
                    media == STREAM_VIDEO ? "Video" : "Audio", (long long)frame->pts, s->shown_url);
    s->bad_time[media] = !ok;
    return ok;
}

void follow_wallclock(bool* far, int64_t ts, const char* kind)
{
    int64_t d = av_gettime() - ts;
    switch (wallclock_distance_update(far, d)) {
    case wallclock_became_far:
        log_message(AVF_LOG_WARNING, "%s frame timestamps became too far (difference is %ld ms) from wallclock\n", kind,
                    long(d / 1000));
        break;
    case wallclock_back_to_normal:
        log_message(AVF_LOG_WARNING, "%s frame timestamps back to normal (difference is %ld ms) \n", kind, long(d / 1000));
        break;
    case wallclock_same:
        break;
    }
}

void note_latest(StreamInput* s, int64_t ts)
{
    if (s->pace && ts > s->latest_ts)
        s->latest_ts = ts;
}

// The common tail of every packet: the realtime window, then file pacing.
void finish_packet(StreamInput* s, int64_t last_ts)
{
    int64_t now = av_gettime();
    int64_t off = 0;
    if (realtime_offset_exceeded(last_ts, now, s->time_origin.load(), options().realtime_offset_min,
                                 options().realtime_offset_max, &off)) {
        log_message(AVF_LOG_WARNING, "Significant frame realtime offset detected (%ld ms). Connection will be closed.\n",
                    long(off / 1000));
        s->restart = 1;
    }
    if (s->pace) {
        while (s->running.load()) {
            int64_t ahead = s->latest_ts - av_gettime();
            if (ahead <= 0)
                break;
            stream_pause(s, ahead < 1000000 ? ahead : 1000000);
        }
    }
}

// Converts to planar 4:2:0 in full range (the layout of YUVJ420P) from a
// source of the given range (1 full, 0 limited).
SwsContext* make_scaler(int width, int height, AVPixelFormat format, int src_range)
{
    SwsContext* c = sws_alloc_context();
    if (!c)
        return nullptr;
    if (av_opt_set_int(c, "srcw", width, 0) < 0 || av_opt_set_int(c, "srch", height, 0) < 0 ||
        av_opt_set_int(c, "src_format", format, 0) < 0 || av_opt_set_int(c, "dstw", width, 0) < 0 ||
        av_opt_set_int(c, "dsth", height, 0) < 0 || av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUV420P, 0) < 0 ||
        av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) < 0 || av_opt_set_int(c, "src_range", src_range, 0) < 0 ||
        av_opt_set_int(c, "dst_range", 1, 0) < 0 || sws_init_context(c, nullptr, nullptr) < 0) {
        sws_freeContext(c);
        return nullptr;
    }
    return c;
}

// The plane pointers and strides of a tight I420 picture of width x height
// starting at `base`, the layout the channel and the rotation buffer share.
void stream_i420_planes(uint8_t* base, int width, int height, uint8_t* planes[4], int strides[4])
{
    size_t luma = size_t(width) * size_t(height);
    planes[0] = base;
    planes[1] = base + luma;
    planes[2] = base + luma + luma / 4;
    planes[3] = nullptr;
    strides[0] = width;
    strides[1] = strides[2] = width / 2;
    strides[3] = 0;
}

// Writes one decoded picture into a channel frame. 0, or 1 on failure.
int deliver_picture(StreamInput* s, AVFrame* pic, int64_t ts)
{
    // Odd sizes are cut to even ones: chroma rows of an odd picture would
    // not fit the tight I420 layout of the frame.
    int width = pic->width & ~1, height = pic->height & ~1;
    VideoFrameBuffer buffer{};
    buffer.width = width;
    buffer.height = height;
    int r = open_video_frame(&buffer);
    if (r != 0) {
        if (r < 0)
            log_message(AVF_LOG_WARNING, "avfd_dev_open_video_buffer2() failed.\n");
        return 1;
    }
    // Ranges are fixed when the context is built: the unscaled YUV paths
    // ignore a range changed afterwards.
    int range = pic->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    if (!s->scaler || s->scaler_width != width || s->scaler_height != height || s->scaler_format != pic->format ||
        s->scaler_range != range) {
        sws_freeContext(s->scaler);
        s->scaler = make_scaler(width, height, AVPixelFormat(pic->format), range);
        if (!s->scaler) {
            log_message(AVF_LOG_ERR, "Failed to get scaler context\n");
            close_video_frame(&buffer, 0, 0);
            return 1;
        }
        s->scaler_width = width;
        s->scaler_height = height;
        s->scaler_format = pic->format;
        s->scaler_range = range;
    }
    // data[0] is where the picture goes: the channel frame, or the rotation
    // buffer with r90/r270; the other planes follow it in the same layout.
    uint8_t* planes[4];
    int strides[4];
    stream_i420_planes(buffer.data[0], width, height, planes, strides);
    sws_scale(s->scaler, pic->data, pic->linesize, 0, height, planes, strides);
    return close_video_frame(&buffer, 1, ts) != 0 ? 1 : 0;
}

// Sends the packet (unreferenced here) to the decoder and hands each frame
// it gives to `deliver`, which returns 0, 1 after a failure, or -1 to stop
// with a failure. 0, or 1 after any failure.
template <typename Deliver>
int decode_frames(StreamInput* s, AVCodecContext* codec, AVFrame** frame, int index, const char* kind,
                  AVPacket* packet, Deliver deliver)
{
    if (!*frame && !(*frame = av_frame_alloc())) {
        av_packet_unref(packet);
        return 1;
    }
    const int size = packet->size;
    int r = avcodec_send_packet(codec, packet);
    av_packet_unref(packet);
    if (r < 0 && r != AVERROR(EAGAIN)) {
        log_message(AVF_LOG_WARNING, "cannot decode %s frame of size %d in %s:%d\n", kind, size, s->shown_url, index);
        return 1;
    }
    int result = 0;
    for (;;) {
        r = avcodec_receive_frame(codec, *frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            break;
        if (r < 0) {
            log_message(AVF_LOG_WARNING, "cannot decode %s frame of size %d in %s:%d\n", kind, size, s->shown_url,
                        index);
            result = 1;
            break;
        }
        const int d = deliver(*frame);
        av_frame_unref(*frame);
        if (d != 0)
            result = 1;
        if (d < 0)
            break;
    }
    return result;
}

int decode_video(StreamInput* s, AVPacket* packet)
{
    DemandPacket d{};
    d.ts = stream_time_us(packet->pts, s->video_stream->time_base);
    d.has_pts = d.ts != AV_NOPTS_VALUE;
    if (d.has_pts)
        tick_input_rate(d.ts);
    d.key = packet->flags & AV_PKT_FLAG_KEY;
    d.h264 = s->video_stream->codecpar->codec_id == AV_CODEC_ID_H264;
    d.v4l2 = s->is_v4l2;
    d.decoded_any = s->decoded_frames > 0;
    d.lct_ms = int(options().last_consumer_timeout);
    get_last_consumer_access(&d.last_access);
    d.now = av_gettime();
    if (!demand_should_decode(&s->demand, d)) {
        log_message(AVF_LOG_DEBUG, "Skip frame\n");
        av_packet_unref(packet);
        finish_packet(s, AV_NOPTS_VALUE);
        return 0;
    }

    stream_counters_packet(STREAM_VIDEO, packet->size, av_gettime(), s->format, s->video_index);
    const int result =
        decode_frames(s, s->video_codec, &s->video_frame, s->video_index, "video", packet, [s](AVFrame* pic) {
            ++s->decoded_frames;
            if (s->decoded_frames < int64_t(options().skip_frames))
                return 0;
            int64_t ts;
            if (!frame_timestamp(s, STREAM_VIDEO, s->video_stream, pic, &ts))
                return 0;
            follow_wallclock(&s->video_far, ts, "Video");
            s->last_video_ts = ts;
            note_latest(s, ts);
            if (!stream_follow_video_size(s, pic->width, pic->height) && deliver_picture(s, pic, ts) != 0)
                return 1;
            return 0;
        });
    finish_packet(s, s->last_video_ts);
    return result;
}

bool resampler_matches(const StreamInput* s, const AVFrame* frame)
{
    return s->resampler && frame->format == s->resampler_format && frame->sample_rate == s->resampler_rate &&
           av_channel_layout_compare(&frame->ch_layout, &s->resampler_layout) == 0;
}

// Resamples one decoded audio frame to stereo S16 and writes it with its time.
int deliver_audio(StreamInput* s, AVFrame* frame)
{
    if (frame->nb_samples <= 0)
        return 0;
    // A decoder may deliver another layout or format than the stream
    // announced; converting those with the old set-up reads past the planes.
    if (!resampler_matches(s, frame) &&
        stream_build_resampler(s, &frame->ch_layout, frame->format, frame->sample_rate) != 0)
        return -1;
    const int rate = s->resampler_rate;
    const int out = int(swr_get_delay(s->resampler, rate)) + frame->nb_samples;
    uint8_t* buffer = nullptr;
    if (av_samples_alloc(&buffer, nullptr, 2, out, AV_SAMPLE_FMT_S16, 0) < 0)
        return -1;
    const int n = swr_convert(s->resampler, &buffer, out, const_cast<const uint8_t**>(frame->extended_data),
                              frame->nb_samples);
    int64_t ts;
    // The samples go through the resampler either way, so its delay stays right.
    if (n > 0 && frame_timestamp(s, STREAM_AUDIO, s->audio_stream, frame, &ts)) {
        ClockSkewAdjustment adj{};
        if (options().clock_skew_compensation && clock_skew_step(&s->skew, ts, n, rate, &adj)) {
            log_message(AVF_LOG_WARNING,
                        "Adjust clock skew compensation parameters - distance: %d sec, delta: %0.3f sec\n",
                        clock_skew_span_seconds, s->skew.delta);
            swr_set_compensation(s->resampler, adj.sample_delta, adj.distance);
        }
        follow_wallclock(&s->audio_far, ts, "Audio");
        s->last_audio_ts = ts;
        note_latest(s, ts);
        write_audio_block(reinterpret_cast<const int16_t*>(buffer), n, ts);
    }
    av_freep(&buffer);
    return 0;
}

int decode_audio(StreamInput* s, AVPacket* packet)
{
    const int stream_rate = s->audio_stream->codecpar->sample_rate;
    if (stream_rate != s->sample_rate) {
        s->sample_rate = stream_rate;
        on_audio_rate_changed(stream_rate);
    }
    stream_counters_packet(STREAM_AUDIO, packet->size, av_gettime(), s->format, s->audio_index);
    const int result = decode_frames(s, s->audio_codec, &s->audio_frame, s->audio_index, "audio", packet,
                                     [s](AVFrame* frame) { return deliver_audio(s, frame); });
    finish_packet(s, s->last_audio_ts);
    return result;
}

} // namespace

unsigned stream_frame_size(int width, int height)
{
    return unsigned(width) * unsigned(height) * 3u / 2u;
}

bool stream_follow_video_size(StreamInput* s, int width, int height)
{
    if ((width & ~1) == s->width && (height & ~1) == s->height)
        return false;
    s->width = width & ~1;
    s->height = height & ~1;
    log_message(AVF_LOG_INFO, "video changed for stream '%s': %dx%d\n", s->shown_url, s->width, s->height);
    on_video_mode_changed(s->width, s->height, stream_frame_size(s->width, s->height), 0, 2);
    return true;
}

int stream_build_resampler(StreamInput* s, const AVChannelLayout* layout, int sample_format, int rate)
{
    AVChannelLayout in{};
    if (layout->order == AV_CHANNEL_ORDER_UNSPEC || (layout->order == AV_CHANNEL_ORDER_NATIVE && !layout->u.mask))
        av_channel_layout_default(&in, layout->nb_channels > 0 ? layout->nb_channels : 2);
    else if (av_channel_layout_copy(&in, layout) < 0)
        av_channel_layout_default(&in, 2);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;

    swr_free(&s->resampler);
    av_channel_layout_uninit(&s->resampler_layout);
    if (swr_alloc_set_opts2(&s->resampler, &stereo, AV_SAMPLE_FMT_S16, rate, &in, AVSampleFormat(sample_format),
                            rate, 0, nullptr) < 0 ||
        !s->resampler || swr_init(s->resampler) < 0) {
        log_message(AVF_LOG_ERR, "cannot allocate audio resampler context\n");
        av_channel_layout_uninit(&in);
        swr_free(&s->resampler);
        return 1;
    }
    if (options().clock_skew_compensation) {
        ClockSkewAdjustment adj = clock_skew_initial(rate);
        swr_set_compensation(s->resampler, adj.sample_delta, adj.distance);
    }
    // Remember what the frames must look like, with the layout they carry.
    av_channel_layout_copy(&s->resampler_layout, layout->nb_channels > 0 ? layout : &in);
    av_channel_layout_uninit(&in);
    s->resampler_format = sample_format;
    s->resampler_rate = rate;
    return 0;
}

int decode_stream_packet(StreamInput* s, AVPacket* packet)
{
    if (!s || !packet)
        return 1;
    if (s->video_index >= 0 && packet->stream_index == s->video_index && s->video_codec)
        return decode_video(s, packet);
    if (s->audio_index >= 0 && packet->stream_index == s->audio_index && s->audio_codec && s->resampler)
        return decode_audio(s, packet);
    int index = packet->stream_index;
    if (index >= 0 && index < stream_reported_streams && !s->reported[index]) {
        log_message(AVF_LOG_WARNING, "unknown packet type from %s: size=%d, index=%d - reported once per stream\n", s->shown_url,
                    packet->size, index);
        s->reported[index] = true;
    }
    av_packet_unref(packet);
    return 1;
}
