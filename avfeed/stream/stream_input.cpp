/*
 * Opens a URL through FFmpeg, reads its packets on one thread and decodes them there or on a
 * second thread fed by a bounded queue. Opening turns the URL into a plan of options, opens the
 * input, picks its streams and builds the decoders; start launches the threads, stop joins them
 * and empties the queue, close frees the rest. One input is open at a time, held in
 * g_stream_input. The input's mutex guards the queue while threads run, and a single condition
 * variable serves a full queue, an empty one, pauses and stop.
 */
#include "stream/stream_input.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <ffext.h>

#include "core/avfeed_log.h"
#include "core/input_stats.h"
#include "core/options.h"
#include "core/timestamps.h"
#include "devices/capture_device.h"
#include "stream/stream_counters.h"
#include "stream/stream_decode.h"
#include "stream/stream_state.h"
#include "stream/v4l2_modes.h"
#include "supervisor/avfeed.h"

namespace {

// The open input, or null.
StreamInput* g_stream_input = nullptr;
// With -hw_dec auto: a source that is one of our streamers was seen, so
// hardware decoding stays on from then on.
bool g_hw_dec_detected = false;

int open_stream_codecs(StreamInput* s);
void stream_input_stop();
void stream_input_close();
void stream_reader_thread(StreamInput* s);
void stream_packet_thread(StreamInput* s);

// Each prefix has its own branch in plan_stream_open, so a new one needs an entry in both places.
const char* const stream_prefixes[] = {"http://", "rtsp://", "file://", "rtp:", "alsa:", "v4l2:", nullptr};

// Protocols each kind may open, so that a playlist or a redirect cannot
// reach local files or other protocols.
const char* const http_protocols = "http,https,tls,tcp,crypto";
const char* const rtsp_protocols = "rtsp,rtp,udp,tcp";
const char* const rtp_protocols = "rtp,udp";
const char* const file_protocols = "file";

bool starts_with(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Text that does not fit is cut but still terminated. Where a cut would change the meaning, the
// length has to be checked first, as plan_stream_open does for the URL.
void copy_text(char* dst, size_t size, const char* src)
{
    snprintf(dst, size, "%s", src);
}

std::string error_text(int code)
{
    char text[64];
    av_strerror(code, text, sizeof(text));
    return text;
}

// Each FFmpeg call here leaves its pointer null, so this can run again: once for every file loop
// and a last time at close. The format and rate are reset together with the layout, so that no
// record remains of a resampler that is gone.
void free_codecs(StreamInput* s)
{
    avcodec_free_context(&s->video_codec);
    avcodec_free_context(&s->audio_codec);
    swr_free(&s->resampler);
    av_channel_layout_uninit(&s->resampler_layout);
    s->resampler_format = -1;
    s->resampler_rate = 0;
}

// Rewinds a file and builds its codecs anew, so that nothing buffered at the end of the file shows
// up in the next round. The contexts are replaced without a lock, which works because file inputs
// have no decode thread: the reader calls this between two packets. Returns 1 when the input has
// to be reopened from outside.
int file_loop_restart(StreamInput* s)
{
    int index = s->video_index >= 0 ? s->video_index : av_find_default_stream_index(s->format);
    if (avformat_seek_file(s->format, index, 0, 0, 0, AVSEEK_FLAG_FRAME) < 0) {
        log_message(AVF_LOG_ERR, "can't reload stream - restart requesting\n");
        return 1;
    }
    free_codecs(s);
    if (open_stream_codecs(s) != 0) {
        log_message(AVF_LOG_ERR, "can't reload stream - restart requesting\n");
        return 1;
    }
    // A round shorter than a second is followed by a one-second pause, so a tiny or unreadable
    // file does not loop at full speed: one that ended after 200 ms starts again after about 1200
    // ms.
    if (timestamp_distance(av_gettime(), s->time_origin.load()) < 1000000)
        stream_pause(s, 1000000);
    // Taken after the pause, so that the waiting time does not count towards the next round.
    s->time_origin = av_gettime();
    return 0;
}

int stream_has_video() { return g_stream_input && g_stream_input->video_index >= 0; }
int stream_has_audio() { return g_stream_input && g_stream_input->audio_index >= 0; }
// The reader sets restart when it gives up. Nothing here clears it; a newly opened input starts
// with it at 0.
int stream_is_disconnected() { return g_stream_input && g_stream_input->restart.load(); }

// Gives the size from the stream's parameters, which may be odd, whereas stream_input_start
// announces the even size. Either pointer may be null, and without a video stream the result is 1
// with nothing written.
int stream_get_video_size(int* width, int* height)
{
    StreamInput* s = g_stream_input;
    if (!s || s->video_index < 0 || !s->video_stream)
        return 1;
    if (width)
        *width = s->video_stream->codecpar->width;
    if (height)
        *height = s->video_stream->codecpar->height;
    return 0;
}

// Debian's FFmpeg reports no system clock offset of the source; the field
// belongs to the appliance's own RTSP input.
int64_t input_clock_offset(const AVFormatContext*) { return 0; }


// FFmpeg polls this during blocking calls and gives up when it returns non-zero. Without it, the
// join in stream_input_stop could wait for as long as a silent source keeps a read blocked.
int stream_interrupt(void* opaque)
{
    const StreamInput* s = static_cast<const StreamInput*>(opaque);
    return stop_signal_seen() || (s && s->stopping.load());
}

// With an input already open this returns 0 and keeps that one. Once g_stream_input is set, each
// failure goes through stream_input_close, which copes with a half-built input, so a failed open
// leaves no input behind.
int stream_input_open(const char* url)
{
    if (g_stream_input)
        return 0;
    StreamInput* s = new (std::nothrow) StreamInput;
    if (!s)
        return AVERROR(ENOMEM);
    clock_skew_init(&s->skew);
    g_stream_input = s;
    avformat_network_init();
    copy_text(s->shown_url, sizeof(s->shown_url), masked_url(url).c_str());
    log_message(AVF_LOG_DEBUG, "Opening '%s'\n", s->shown_url);

    StreamOpenPlan plan;
    int ret = plan_stream_open(url, &plan);
    if (ret != 0) {
        av_dict_free(&plan.options);
        stream_input_close();
        return ret;
    }
    // The plan may have removed a prefix: "alsa:hw:0" is opened as "hw:0". The text for log lines
    // is therefore made again from the plan's URL.
    copy_text(s->url, sizeof(s->url), plan.url);
    copy_text(s->shown_url, sizeof(s->shown_url), masked_url(plan.url).c_str());
    s->time_origin = plan.time_origin;
    s->decode_thread_flag = plan.decode_thread;
    s->pace = plan.pace;
    s->rtsp = plan.rtsp;
    s->is_v4l2 = plan.v4l2;
    s->is_file = starts_with(url, "file://");
    // At 0 the reader may take over a clock offset; the other kinds stay at -1, which its test for
    // >= 0 leaves out.
    if (plan.rtsp)
        s->clock_sync = 0;

    // Declared ahead of the first goto, because C++ forbids a jump past an initialisation into the
    // scope of its variable. Later locals sit in inner blocks for the same reason, and a new one
    // between here and the label must do so too.
    const char* reason = nullptr;
    const AVInputFormat* fmt = plan.input_format ? ffext_find_input_format(plan.input_format) : nullptr;
    // RTSP has no byte protocol to probe for a rawpacket signature; name
    // its demuxer so the open does not try.
    if (!fmt && plan.rtsp)
        fmt = av_find_input_format("rtsp");
    log_message(AVF_LOG_INFO, "opening '%s' stream...\n", s->shown_url);
    s->format = avformat_alloc_context();
    if (!s->format) {
        av_dict_free(&plan.options);
        ret = AVERROR(ENOMEM);
        reason = "failed to open stream";
        goto error;
    }
    // Has to be set before the open, so that a slow connection attempt can be interrupted as well.
    s->format->interrupt_callback.callback = stream_interrupt;
    s->format->interrupt_callback.opaque = s;
    {
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(plan.options, "", e, AV_DICT_IGNORE_SUFFIX)))
            log_message(AVF_LOG_DEBUG, "Input stream option: %s = %s\n", e->key, e->value);
    }

    {
        int64_t started = av_gettime();
        ret = ffext_open_input(&s->format, s->url, fmt, &plan.options);
        if (ret < 0) {
            // The context is freed by a failed open.
            s->format = nullptr;
            av_dict_free(&plan.options);
            reason = "failed to open stream";
            goto error;
        }
        // Entries still in the dictionary after the open are logged as unknown, but do not make it
        // fail.
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(plan.options, "", e, AV_DICT_IGNORE_SUFFIX)))
            log_message(AVF_LOG_WARNING, "Unknown input stream option: %s\n", e->key);
        av_dict_free(&plan.options);

        bool rawpacket = strcmp(s->format->iformat->name, FFEXT_RAWPACKET_NAME) == 0;
        // Still 0 for kinds whose plan sets no origin, such as http, rtp and files; devices bring
        // 1 and RTSP the time of planning. A rawpacket input that knows its real start time
        // supplies that, any other gets the present time.
        if (s->time_origin.load() == 0) {
            int64_t origin = av_gettime();
            if (rawpacket && s->format->start_time_realtime != 0 &&
                s->format->start_time_realtime != AV_NOPTS_VALUE)
                origin = s->format->start_time_realtime;
            s->time_origin = origin;
        }
        int64_t opened = av_gettime();
        log_message(AVF_LOG_INFO, "stream '%s' opened in %lld ms, time origin = %lld, trying to find stream info...\n",
                    s->shown_url, (long long)((opened - started) / 1000), (long long)s->time_origin.load());
        // A rawpacket input is used with the parameters it has after the open; the others are read
        // ahead to find theirs.
        if (!rawpacket) {
            ret = avformat_find_stream_info(s->format, nullptr);
            if (ret < 0) {
                reason = "cannot find stream information";
                goto error;
            }
        }
        log_message(AVF_LOG_INFO, "stream information obtained in %lld ms, number of streams: %d\n",
                    (long long)((av_gettime() - opened) / 1000), int(s->format->nb_streams));
        // A transport stream's clock may start anywhere; pacing and the
        // wall-clock stamps need the time since the stream's start.
        if (plan.time_origin != 1 && s->format->start_time != AV_NOPTS_VALUE)
            s->start_offset = s->format->start_time;
    }

    // A later stream of the same type replaces an earlier one, so with two audio streams the
    // second is played. Packets are matched by these indexes, which stay fixed while the input is
    // open.
    for (unsigned i = 0; i < s->format->nb_streams; ++i) {
        AVStream* st = s->format->streams[i];
        AVCodecParameters* par = st->codecpar;
        const char* codec = avcodec_get_name(par->codec_id);
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            s->video_index = int(i);
            s->video_stream = st;
            input_stats().set_video_codec(codec);
            log_message(AVF_LOG_INFO, " stream %d: video, %s, %dx%d\n", int(i), codec, par->width, par->height);
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            s->audio_index = int(i);
            s->audio_stream = st;
            char layout[32] = "";
            av_channel_layout_describe(&par->ch_layout, layout, sizeof(layout));
            input_stats().set_audio_stream(codec, par->sample_rate, layout);
            log_message(AVF_LOG_INFO, " stream %d: audio, %s, %d channel(s), %s\n", int(i), codec,
                        par->ch_layout.nb_channels, layout);
        } else {
            log_message(AVF_LOG_WARNING, "unsupported type of stream '%s':%d\n", s->shown_url, int(i));
        }
    }

    if (s->clock_sync > 0)
        input_stats().set_clock_sync(1, long(s->clock_offset / 1000));

    // This has to come before open_stream_codecs, because open_stream_decoder reads the flag when
    // it chooses a decoder.
    if (options().hw_dec == -1 && !g_hw_dec_detected) {
        const AVDictionaryEntry* e = av_dict_get(s->format->metadata, "encoder-server", nullptr, 0);
        if (e && strcmp(e->value, "Morvane Streamer") == 0) {
            log_message(AVF_LOG_INFO, "Morvane Streamer is detected. Hardware-accelerated decoder will be used.\n");
            g_hw_dec_detected = true;
        }
    }

    if (open_stream_codecs(s) != 0) {
        ret = 1;
        reason = "failed to open codecs";
        goto error;
    }
    return 0;

error:
    // Logged first, since stream_input_close deletes s and the URL text with it.
    log_message(AVF_LOG_ERR, "Cannot open input stream '%s': %s (%s)\n", s->shown_url, reason, error_text(ret).c_str());
    stream_input_close();
    return ret;
}

// On success the caller owns the context in *out; on failure everything made here is freed and
// *out is left alone. If no hardware decoder is wanted, or the named one is not part of this
// FFmpeg build, the default decoder of the codec id is used.
int open_stream_decoder(AVCodecParameters* par, AVCodecContext** out)
{
    const AVCodec* codec = nullptr;
    AVDictionary* opts = nullptr;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && (options().hw_dec == 1 || g_hw_dec_detected)) {
        if (par->codec_id == AV_CODEC_ID_MJPEG)
            codec = avcodec_find_decoder_by_name("mjpeg_qsv");
        else if (par->codec_id == AV_CODEC_ID_H264)
            codec = avcodec_find_decoder_by_name("h264_qsv");
        if (codec) {
            log_message(AVF_LOG_DEBUG, par->codec_id == AV_CODEC_ID_MJPEG ? "Use hardware-accelerated MJPEG decoder"
                                                              : "Use hardware-accelerated H.264 decoder");
            av_dict_set(&opts, "async_depth", "0", 0);
            // This changes the stream's own parameters: the context takes the format from them
            // below, and open_stream_codecs tests it afterwards.
            par->format = AV_PIX_FMT_NV12;
        }
    }
    if (!codec)
        codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        log_message(AVF_LOG_ERR, "cannot find codec id=%d, decoder disabled\n", int(par->codec_id));
        av_dict_free(&opts);
        return 1;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) {
        log_message(AVF_LOG_ERR, "cannot allocate codec context for codec id=%d\n", int(par->codec_id));
        av_dict_free(&opts);
        return 1;
    }
    if (avcodec_parameters_to_context(ctx, par) < 0) {
        avcodec_free_context(&ctx);
        log_message(AVF_LOG_ERR, "cannot copy codec parameters to context for codec id=%d\n", int(par->codec_id));
        av_dict_free(&opts);
        return 1;
    }
    // Asks the decoder to hand out pictures without holding them back for reordering where it can,
    // which suits live sources.
    av_dict_set(&opts, "flags", "+low_delay", AV_DICT_APPEND);
    // Frames of the send/receive API are always reference-counted, which is
    // what the one extra integer setting asked of older decoders.
    int ret = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        avcodec_free_context(&ctx);
        log_message(AVF_LOG_ERR, "can't open codec %s\n", codec->name);
        return 1;
    }
    *out = ctx;
    return 0;
}

// Runs at open and again for each file loop. What was opened before a failure stays in s, where
// free_codecs finds it at close.
int open_stream_codecs(StreamInput* s)
{
    if (s->video_stream) {
        AVCodecParameters* par = s->video_stream->codecpar;
        if (open_stream_decoder(par, &s->video_codec) != 0)
            return 1;
        // Tested after the decoder is open, because a hardware decoder sets the format on the way
        // and so passes even if the stream did not tell it.
        if (par->format == AV_PIX_FMT_NONE) {
            log_message(AVF_LOG_ERR, "no pixel format found for stream\n");
            return 1;
        }
        // Pictures are delivered at even sizes (see deliver_picture).
        stream_follow_video_size(s, par->width, par->height);
    }
    if (s->audio_stream) {
        AVCodecParameters* par = s->audio_stream->codecpar;
        if (open_stream_decoder(par, &s->audio_codec) != 0)
            return 1;
        // The sample format comes from the opened decoder, not from the stream's parameters, so
        // the decoder has to be opened first.
        if (stream_build_resampler(s, &par->ch_layout, s->audio_codec->sample_fmt, par->sample_rate) != 0)
            return 1;
        // Announced only on a change: sample_rate starts at 0, so the first open reports 48000,
        // say, and a file looping at the same rate reports nothing more.
        if (par->sample_rate != s->sample_rate) {
            s->sample_rate = par->sample_rate;
            on_audio_rate_changed(s->sample_rate);
        }
    }
    return 0;
}

// Returns 0 when nothing is open as well. The flags and the queue are complete before the first
// thread starts, since both thread loops end as soon as they see running at 0. After a failure,
// running is 0 again and the queue is freed, while the input itself stays open.
int stream_input_start()
{
    StreamInput* s = g_stream_input;
    if (!s || !s->format)
        return 0;
    stream_counters_start(s->video_index >= 0, s->audio_index >= 0, s->rtsp);
    if (s->video_index >= 0)
        on_video_mode_changed(s->width, s->height, stream_frame_size(s->width, s->height), 0, 2);
    log_message(AVF_LOG_DEBUG, "Starting '%s'\n", s->shown_url);
    s->stopping = 0;
    s->running = 1;
    memset(s->reported, 0, sizeof(s->reported));

    // The queue holds pointers, so it does not free packets by itself: the decode thread frees
    // those it takes out, stream_input_stop those left over.
    s->queue = av_fifo_alloc2(stream_queue_packets, sizeof(AVPacket*), 0);
    if (!s->queue) {
        log_message(AVF_LOG_ERR, "can't alloc fifo for mutlithreading\n");
        s->running = 0;
        return 1;
    }
    try {
        s->reader_thread = std::thread(stream_reader_thread, s);
    } catch (const std::system_error&) {
        log_message(AVF_LOG_ERR, "can't start thread for input stream '%s'\n", s->shown_url);
        s->running = 0;
        av_fifo_freep2(&s->queue);
        return 1;
    }
    if (s->decode_thread_flag) {
        try {
            s->decode_thread = std::thread(stream_packet_thread, s);
        } catch (const std::system_error&) {
            log_message(AVF_LOG_ERR, "can't start thread for handle input pakets '%s'\n", s->shown_url);
            // The reader is already running here and uses the queue, so it must be joined before
            // anything is freed; the failure above had no thread to join.
            stream_input_stop();
            return 1;
        }
    }
    return 0;
}

// Wakes both threads, waits for them and then frees the queue. It must not be called from either
// of them, as a thread cannot join itself.
void stream_input_stop()
{
    StreamInput* s = g_stream_input;
    if (!s)
        return;
    log_message(AVF_LOG_DEBUG, "Stopping '%s'\n", s->shown_url);
    // A thread that has ended on its own still has to be joined: destroying a joinable std::thread
    // in stream_input_close would terminate the program.
    if (s->running.load() || s->reader_thread.joinable() || s->decode_thread.joinable()) {
        {
            // The flags change under the mutex, so that a thread which has just tested them cannot
            // miss the notification and go on sleeping.
            std::lock_guard<std::mutex> lock(s->mutex);
            s->running = 0;
            s->stopping = 1;
            s->cond.notify_all();
        }
        if (s->reader_thread.joinable())
            s->reader_thread.join();
        if (s->decode_thread.joinable())
            s->decode_thread.join();
        if (s->queue) {
            // With both threads joined, nobody else touches the queue and it can be emptied
            // without the lock.
            AVPacket* packet = nullptr;
            while (av_fifo_read(s->queue, &packet, 1) >= 0)
                av_packet_free(&packet);
            av_fifo_freep2(&s->queue);
        }
    }
    stream_counters_stop();
}

// Also cleans up after a failed open, when most members are still null. The threads must be gone
// first, since they use the codecs and the format context. The stream pointers belong to the
// format context and are not freed separately.
void stream_input_close()
{
    StreamInput* s = g_stream_input;
    if (!s)
        return;
    if (s->reader_thread.joinable() || s->decode_thread.joinable())
        stream_input_stop();
    free_codecs(s);
    avformat_close_input(&s->format);
    sws_freeContext(s->scaler);
    av_frame_free(&s->video_frame);
    av_frame_free(&s->audio_frame);
    g_stream_input = nullptr;
    delete s;
}

// Reads until stop, until the capture device is gone, or until an error it cannot get over; in
// that last case it sets restart, which stream_is_disconnected reports. The one packet is used for
// all reads, so each round must leave it unreferenced.
void stream_reader_thread(StreamInput* s)
{
    int errors = 0;
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        log_message(AVF_LOG_ERR, "can't read frame from '%s' for %d times - exit grabbing thread\n", s->shown_url, 0);
        s->restart = 1;
        return;
    }
    while (s->running.load() && !capture_device_disconnected()) {
        int r = av_read_frame(s->format, packet);
        if (r >= 0) {
            // Unless the option allows them, an empty packet is taken as a broken source and leads
            // to a restart.
            if (packet->size == 0 && !options().handle_empty_frames) {
                log_message(AVF_LOG_WARNING, "received empty packet from %s - exit grabbing thread\n", s->shown_url);
                av_packet_unref(packet);
                s->restart = 1;
                break;
            }
            int64_t offset = input_clock_offset(s->format);
            if (s->clock_sync >= 0 && offset != 0) {
                s->clock_sync = 1;
                if (offset != s->clock_offset) {
                    s->clock_offset = offset;
                    log_message(AVF_LOG_INFO, "new system clock offset received %lld\n", (long long)offset);
                    input_stats().set_clock_sync(1, long(offset / 1000));
                }
            }
            s->bytes_read += packet->size;
            if (s->decode_thread_flag) {
                std::unique_lock<std::mutex> lock(s->mutex);
                // A full queue holds the reader back instead of losing packets: with 128 waiting,
                // the 129th stays here until the decoder takes one out. The test is repeated
                // because the same condition is also signalled for other reasons.
                while (av_fifo_can_write(s->queue) == 0 && s->running.load()) {
                    log_message(AVF_LOG_WARNING, "Fifo is full, read thread is blocked\n");
                    s->cond.wait(lock);
                }
                // If stop ended the wait, the packet is not queued and the unref below drops it.
                if (s->running.load()) {
                    AVPacket* queued = av_packet_alloc();
                    if (queued) {
                        // Moves the data without copying and leaves the reader's packet blank, so
                        // the unref below then has nothing to release. If the allocation failed,
                        // that unref drops the packet instead.
                        av_packet_move_ref(queued, packet);
                        av_fifo_write(s->queue, &queued, 1);
                    }
                }
                av_packet_unref(packet);
                s->cond.notify_all();
            } else {
                // Unreferences the packet whatever its result, so the next read can reuse it; a
                // packet that cannot be decoded does not end the reading.
                decode_stream_packet(s, packet);
            }
            // Only errors in a row count towards the limit below.
            errors = 0;
            continue;
        }

        if (!s->running.load())
            break; // interrupted by stop
        std::string text = error_text(r);
        log_message(AVF_LOG_DEBUG, "read err: [%d] [%s]\n", r, text.c_str());
        // A file that ends or fails to read is started again in place, without a restart of the
        // device; only a failed rewind asks for one.
        if (s->is_file && (r == AVERROR_EOF || r == AVERROR(EIO))) {
            log_message(AVF_LOG_DEBUG, r == AVERROR_EOF ? "%s reached eof, reopening\n" : "%s I/O error, reopening\n",
                        s->shown_url);
            if (file_loop_restart(s) != 0) {
                s->restart = 1;
                break;
            }
            continue;
        }
        // These errors mean that the connection or source is finished, so they skip the retries
        // that other errors get.
        const char* fatal = r == AVERROR_EOF              ? "reached eof"
                            : r == AVERROR(ETIMEDOUT) ? "connection timed out"
                            : r == AVERROR(EIO)       ? "I/O error"
                                                      : nullptr;
        if (fatal) {
            log_message(AVF_LOG_INFO, "%s %s, restart device\n", s->shown_url, fatal);
            s->restart = 1;
            break;
        }
        // The first four errors in a row are each followed by a one-second pause and the fifth
        // gives up, roughly four seconds after the first.
        if (++errors >= 5) {
            log_message(AVF_LOG_ERR, "can't read frame from '%s' for %d times - exit grabbing thread\n", s->shown_url, errors);
            s->restart = 1;
            break;
        }
        log_message(AVF_LOG_WARNING, "error %d reading frame from '%s' for %d time(s) - sleep a little bit\n", r, s->shown_url,
                    errors);
        stream_pause(s, 1000000);
    }
    av_packet_free(&packet);
    {
        // A decode thread waiting for packets must see the restart.
        std::lock_guard<std::mutex> lock(s->mutex);
        // restart was set without the mutex. Holding it here means that the decode thread has
        // either seen the flag or is already waiting and gets the notification.
        s->cond.notify_all();
    }
    log_message(AVF_LOG_INFO, "Reading thread finished\n");
}

// When the reader asks for a restart, the packets already queued are still decoded and the thread
// ends once the queue is empty. A stop ends it after the current packet and leaves the rest to
// stream_input_stop.
void stream_packet_thread(StreamInput* s)
{
    while (s->running.load() && !capture_device_disconnected()) {
        AVPacket* packet = nullptr;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            while (av_fifo_can_read(s->queue) == 0 && s->running.load() && !s->restart.load())
                s->cond.wait(lock);
            if (!s->running.load() || av_fifo_can_read(s->queue) == 0)
                break;
            av_fifo_read(s->queue, &packet, 1);
            // Wakes a reader that is waiting for room in the queue.
            s->cond.notify_all();
        }
        // Decoding runs without the mutex, so the reader can go on filling the queue meanwhile.
        decode_stream_packet(s, packet);
        av_packet_free(&packet);
    }
}

} // namespace

const CaptureDeviceType stream_device_type = {
    .type = CAPTURE_DEVICE_STREAM,
    .name = "ffmpeg stream",
    .prefixes = stream_prefixes,
    .open = stream_input_open,
    .start = stream_input_start,
    .stop = stream_input_stop,
    .close = stream_input_close,
    .has_video = stream_has_video,
    .has_audio = stream_has_audio,
    .set_fps = nullptr,
    .is_disconnected = stream_is_disconnected,
    .get_video_size = stream_get_video_size,
    .notify = nullptr,
};

// Chooses by the URL's prefix and writes just what differs from the defaults, so the plan must be
// a fresh one. Options are added to the dictionary only after the checks that return without
// freeing it.
int plan_stream_open(const char* url, StreamOpenPlan* plan)
{
    const AvfeedOptions& o = options();
    // A cut URL would name another resource.
    if (strlen(url) >= sizeof(plan->url)) {
        // The buffer of 255 bytes includes the terminator, so 254 characters are the longest URL
        // accepted.
        log_message(AVF_LOG_ERR, "Input URL is too long (%zu characters)\n", strlen(url));
        return AVERROR(EINVAL);
    }
    copy_text(plan->url, sizeof(plan->url), url);
    AVDictionary** opts = &plan->options;

    if (starts_with(url, "alsa:")) {
        copy_text(plan->url, sizeof(plan->url), url + strlen("alsa:"));
        if (!ffext_find_input_format("alsa")) {
            log_message(AVF_LOG_ERR, "Current libavdevice version doesn't support alsa\n");
            return 1;
        }
        plan->input_format = "alsa";
        av_dict_set(opts, "channels", "2", 0);
        char rate[16];
        snprintf(rate, sizeof(rate), "%u", o.audio_sample_rate);
        av_dict_set(opts, "sample_rate", rate, 0);
        // Must not be 0, which would make stream_input_open take the current time. It also keeps
        // start_offset at 0 there, as device timestamps are absolute.
        plan->time_origin = 1;
        plan->decode_thread = false;
    } else if (starts_with(url, "v4l2:")) {
        copy_text(plan->url, sizeof(plan->url), url + strlen("v4l2:"));
        plan->v4l2 = true;
        if (!ffext_find_input_format("video4linux2")) {
            log_message(AVF_LOG_ERR, "Current libavdevice version doesn't support v4l2\n");
            return 1;
        }
        plan->input_format = "video4linux2";
        // The path may stand anywhere in the text; the mode search gets the part from there on,
        // while the URL to open keeps whatever precedes it.
        const char* device = strstr(plan->url, "/dev/video");
        if (!device) {
            log_message(AVF_LOG_ERR, "No V4L2 device path (/dev/video...) in '%s'\n", url);
            return AVERROR(EINVAL);
        }
        int width = o.camera_width, height = o.camera_height;
        // A rate with both parts at least 1 starts the search for a mode. It may change the rate
        // and the size, so the video_size set below is then the size found rather than the one
        // requested.
        if (o.camera_fps.num >= 1 && o.camera_fps.den >= 1) {
            AVRational fps = o.camera_fps;
            const char* chosen = nullptr;
            log_message(AVF_LOG_NOTICE, "Requested video mode: %dx%d@%.3f\n", width, height, av_q2d(fps));
            if (adjust_camera_settings(&fps, &width, &height, &chosen, device) != 0) {
                log_message(AVF_LOG_ERR, "Failed to find supported video mode\n");
                av_dict_free(opts);
                return 1;
            }
            log_message(AVF_LOG_NOTICE, "Actual video mode: %dx%d@%.3f (%s)\n", width, height, av_q2d(fps), chosen);
            char rate[32];
            // Passed as a fraction to stay exact: 30000/1001 would be rounded if written as a
            // decimal number.
            snprintf(rate, sizeof(rate), "%d/%d", fps.num, fps.den);
            av_dict_set(opts, "framerate", rate, 0);
            av_dict_set(opts, "input_format", chosen, 0);
        } else {
            // The trailing blank is kept: the demuxer reports the key as unknown.
            av_dict_set(opts, "standard ", "ntsc", 0);
        }
        char size[32];
        snprintf(size, sizeof(size), "%dx%d", width, height);
        av_dict_set(opts, "video_size", size, 0);
        av_dict_set(opts, "read_timeout", "1000", 0);
        // This FFmpeg has no "ignore" timestamp mode; stamping packets with
        // the wall clock at read does the same job.
        av_dict_set(opts, "ts", "abs", 0);
        if (o.v4l2_ignore_device_ts)
            av_dict_set(opts, "use_wallclock_as_timestamps", "1", 0);
        plan->time_origin = 1;
        plan->decode_thread = false;
    } else if (starts_with(url, "rtsp://")) {
        if (o.rtsp_prefer_tcp)
            av_dict_set(opts, "rtsp_flags", "prefer_tcp", AV_DICT_APPEND);
        // "timeout" is this FFmpeg's name of the RTSP socket time-out.
        av_dict_set_int(opts, "timeout", int64_t(o.stimeout) * 1000, 0);
        av_dict_set(opts, "buffer_size", "262144", 0);
        if (o.clock_offset_min != 0 || o.clock_offset_max != 0) {
            av_dict_set_int(opts, "clock_offset_min", int64_t(o.clock_offset_min) * 1000, 0);
            av_dict_set_int(opts, "clock_offset_max", int64_t(o.clock_offset_max) * 1000, 0);
        }
        // Taken already here because the demuxer's options and the input must carry the same
        // origin.
        plan->time_origin = av_gettime();
        av_dict_set_int(opts, "time_origin", plan->time_origin, 0);
        av_dict_set(opts, "analyzeduration", "1000", 0);
        av_dict_set(opts, "protocol_whitelist", rtsp_protocols, 0);
        plan->rtsp = true;
    } else if (starts_with(url, "file://")) {
        av_dict_set(opts, "protocol_whitelist", file_protocols, 0);
        // Keeps decoding on the reader thread, which file_loop_restart relies on when it replaces
        // the codecs.
        plan->decode_thread = false;
        plan->pace = true;
    } else if (starts_with(url, "http://")) {
        av_dict_set(opts, "protocol_whitelist", http_protocols, 0);
    } else if (starts_with(url, "rtp:")) {
        av_dict_set(opts, "protocol_whitelist", rtp_protocols, 0);
    }

    // A format can be forced only where no demuxer was chosen above, so alsa and v4l2 inputs
    // refuse it. An unknown name is not an error: the input is then opened as if nothing had been
    // forced. The plan keeps the option's own pointer, so that text must outlive the open.
    const char* forced = o.force_in_format;
    if (forced && *forced) {
        if (plan->input_format) {
            log_message(AVF_LOG_ERR, "Forced format '%s' conflicts with autodetected '%s'\n", forced, plan->input_format);
            av_dict_free(opts);
            return 1;
        }
        log_message(AVF_LOG_INFO, "trying to open stream '%s' using format '%s'\n", masked_url(plan->url).c_str(), forced);
        if (ffext_find_input_format(forced))
            plan->input_format = forced;
        else
            log_message(AVF_LOG_WARNING, "can't find format named '%s', autodetection will be used\n", forced);
    }
    return 0;
}

