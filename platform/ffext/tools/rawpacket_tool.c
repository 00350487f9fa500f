/*
 * rawpacket_tool: mux any FFmpeg input into the "rawpacket" container, or
 * dump a rawpacket stream.
 *
 *   rawpacket_tool mux [-f fmt] [-re] [-n packets] [-t seconds] [-preview_audio] INPUT OUTPUT
 *   rawpacket_tool dump [-f fmt] [-n packets] INPUT
 *
 * OUTPUT and INPUT are file names or FFmpeg URLs; "tcp://host:port?listen"
 * serves the stream to the first client that connects.
 */
#include <inttypes.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libavutil/pixdesc.h>
#include <libavutil/time.h>

#include "ffext.h"

/* Copies packets from an FFmpeg input into a rawpacket output without re-encoding, or prints them
   as text. main turns the arguments into an Options, and both modes share open_input and
   read_packet. Muxing opens the input, clones its streams, opens the output, writes the header,
   then shifts, rescales and writes packets one at a time before the trailer. The stop flag set by
   the signal handler is checked by the packet loops and by FFmpeg's blocking calls, so an
   interrupt leads through the normal cleanup. */
static volatile sig_atomic_t stop_requested;

/* Sets a flag and nothing else, because few functions may be called from a signal handler. */
static void on_signal(int sig)
{
    (void)sig;
    stop_requested = 1;
}

/* FFmpeg polls this during blocking I/O; a nonzero answer makes the call give up with an error, so
   a signal can end a wait for a client or for data. */
static int interrupt_cb(void *opaque)
{
    (void)opaque;
    return stop_requested;
}

static void usage(void)
{
    fprintf(stderr,
            "usage: rawpacket_tool mux [-f fmt] [-re] [-n packets] [-t seconds] [-preview_audio] INPUT OUTPUT\n"
            "       rawpacket_tool dump [-f fmt] [-n packets] INPUT\n");
}

/* The strings point into argv, so nothing here is freed. A negative max_packets or max_us means no
   limit, while 0 is a real limit. */
typedef struct Options {
    const char *format;
    int realtime;
    long max_packets;
    int64_t max_us;
    int preview_audio;
    const char *input;
    const char *output;
} Options;

/* A number from 0 up to (not including) `limit`. */
static int parse_number(const char *text, double limit, double *out)
{
    char *end;
    double v = strtod(text, &end);
    /* Rejects empty text and trailing characters. The range test is negated so that NaN, which
       fails every comparison, is refused too. */
    if (end == text || *end || !(v >= 0 && v < limit))
        return -1;
    *out = v;
    return 0;
}

/* Stream times are whatever the input sends: differences and sums of them
 * are held at the ends of the 64-bit range instead of overflowing. */
static int64_t saturated_sub(int64_t a, int64_t b)
{
    int64_t r;
    /* Overflow can only go upwards when b is negative: INT64_MAX - (-1) gives INT64_MAX, and
       INT64_MIN - 1 gives INT64_MIN. */
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

static int64_t saturated_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

/* Expects argv without the program name and mode. Options that only make sense with an output are
   accepted only when want_output is set; otherwise they end up as unknown options. */
static int parse_options(int argc, char **argv, int want_output, Options *o)
{
    int i, positional = 0;

    memset(o, 0, sizeof(*o));
    o->max_packets = -1;
    o->max_us = -1;
    for (i = 0; i < argc; i++) {
        const char *a = argv[i];
        double v;
        if (!strcmp(a, "-f") && i + 1 < argc) {
            o->format = argv[++i];
        } else if (!strcmp(a, "-re") && want_output) {
            o->realtime = 1;
        } else if (!strcmp(a, "-preview_audio") && want_output) {
            o->preview_audio = 1;
        } else if (!strcmp(a, "-n") && i + 1 < argc) {
            /* Text such as 1e3 is accepted as 1000, but 1.5 is refused because it is not whole. */
            if (parse_number(argv[++i], 0x1p62, &v) < 0 || v != floor(v))
                return -1;
            o->max_packets = (long)v;
        } else if (!strcmp(a, "-t") && i + 1 < argc && want_output) {
            /* in microseconds it must fit 64 bits */
            if (parse_number(argv[++i], 0x1p62 / 1e6, &v) < 0)
                return -1;
            /* Fractions of a second are kept down to a microsecond: 1.5 becomes 1500000. */
            o->max_us = (int64_t)(v * 1e6);
        } else if (a[0] == '-' && a[1]) {
            fprintf(stderr, "unknown option '%s'\n", a);
            return -1;
        } else if (positional == 0) {
            o->input = a;
            positional++;
        } else if (positional == 1 && want_output) {
            o->output = a;
            positional++;
        } else {
            return -1;
        }
    }
    return o->input && (!want_output || o->output) ? 0 : -1;
}

static void print_error(const char *what, const char *name, int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, text, sizeof(text));
    fprintf(stderr, "%s '%s': %s\n", what, name, text);
}

/* On success the caller owns the context stored in *pic and must close it; on failure *pic is left
   untouched. */
static int open_input(const Options *o, AVFormatContext **pic)
{
    const AVInputFormat *fmt = NULL;
    AVFormatContext *ic;
    int ret;

    if (o->format) {
        fmt = ffext_find_input_format(o->format);
        if (!fmt) {
            fprintf(stderr, "unknown input format '%s'\n", o->format);
            return AVERROR(EINVAL);
        }
    }
    ic = avformat_alloc_context();
    if (!ic)
        return AVERROR(ENOMEM);
    /* Must be set before opening, since the open itself can block on a network peer. */
    ic->interrupt_callback.callback = interrupt_cb;
    ret = ffext_open_input(&ic, o->input, fmt, NULL);
    if (ret < 0) {
        print_error("cannot open", o->input, ret);
        return ret;
    }
    /* Other formats are probed by reading ahead to fill in stream details. A rawpacket input is
       used with the streams it has after opening. */
    if (strcmp(ic->iformat->name, FFEXT_RAWPACKET_NAME)) {
        ret = avformat_find_stream_info(ic, NULL);
        if (ret < 0) {
            print_error("no stream information in", o->input, ret);
            avformat_close_input(&ic);
            return ret;
        }
    }
    *pic = ic;
    return 0;
}

/* 1 with a packet, 0 at the end of the input, else the error (reported). */
static int read_packet(const Options *o, AVFormatContext *ic, AVPacket *pkt)
{
    int ret = av_read_frame(ic, pkt);
    if (ret == AVERROR_EOF)
        return 0;
    if (ret < 0) {
        print_error("read error in", o->input, ret);
        return ret;
    }
    return 1;
}

/* Creates output streams in input order, so a packet's stream_index is valid on both sides without
   a mapping table. */
static int add_streams(const Options *o, AVFormatContext *ic, AVFormatContext *oc)
{
    unsigned i;

    for (i = 0; i < ic->nb_streams; i++) {
        const AVStream *in = ic->streams[i];
        AVStream *out = avformat_new_stream(oc, NULL);
        int ret;
        if (!out)
            return AVERROR(ENOMEM);
        ret = avcodec_parameters_copy(out->codecpar, in->codecpar);
        if (ret < 0)
            return ret;
        /* Only the codec id changes; sample rate, channels and the other copied parameters stay as
           they were. */
        if (o->preview_audio && out->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            out->codecpar->codec_id = FFEXT_CODEC_ID_RAWPACKET_AUDIO;
        out->time_base = in->time_base;
        out->avg_frame_rate = in->avg_frame_rate;
        out->r_frame_rate = in->r_frame_rate;
        out->sample_aspect_ratio = in->sample_aspect_ratio;
    }
    return 0;
}

static int run_mux(const Options *o)
{
    AVFormatContext *ic = NULL, *oc = NULL;
    AVPacket *pkt = NULL;
    /* first_us stays at AV_NOPTS_VALUE until a packet with a timestamp arrives; -t and -re both
       measure from that packet. */
    int64_t wall_start, first_us = AV_NOPTS_VALUE, shift_us = 0;
    long written = 0;
    int ret, copy_times;

    ret = open_input(o, &ic);
    if (ret < 0)
        return 1;
    /* a rawpacket input keeps its own clock; others start now, at 0 */
    copy_times = !strcmp(ic->iformat->name, FFEXT_RAWPACKET_NAME);
    /* An input starting at 1.4 s gives 1400000 here. In a 1/90000 time base that is a shift of
       126000, so a pts of 129600 becomes 3600. */
    if (!copy_times && ic->start_time != AV_NOPTS_VALUE)
        shift_us = ic->start_time;

    ret = ffext_alloc_output_context2(&oc, NULL, FFEXT_RAWPACKET_NAME, o->output);
    if (ret < 0 || !oc) {
        print_error("cannot create output", o->output, ret);
        goto end;
    }
    oc->interrupt_callback.callback = interrupt_cb;
    ret = add_streams(o, ic, oc);
    if (ret < 0) {
        print_error("cannot copy streams of", o->input, ret);
        goto end;
    }
    ret = avio_open2(&oc->pb, o->output, AVIO_FLAG_WRITE, &oc->interrupt_callback, NULL);
    if (ret < 0) {
        print_error("cannot open output", o->output, ret);
        goto end;
    }
    /* Goes in before the header is written, so that the muxer can see it there. */
    oc->start_time_realtime = copy_times ? ic->start_time_realtime : av_gettime();
    ret = ffext_write_header(oc, NULL);
    if (ret < 0) {
        print_error("cannot write header to", o->output, ret);
        goto end;
    }
    fprintf(stderr, "muxing %u stream(s) from '%s' to '%s'\n", ic->nb_streams, o->input, o->output);

    pkt = av_packet_alloc();
    if (!pkt) {
        ret = AVERROR(ENOMEM);
        goto end;
    }
    /* Taken after the output is open, so time spent waiting for a client does not count against
       -re pacing. The relative clock is unaffected by changes to the system time. */
    wall_start = av_gettime_relative();
    while (!stop_requested && (o->max_packets < 0 || written < o->max_packets)) {
        AVRational in_tb, out_tb;
        int64_t ts, ts_us, shift;
        int index;

        ret = read_packet(o, ic, pkt);
        if (ret <= 0)
            break;
        in_tb = ic->streams[pkt->stream_index]->time_base;
        /* Read from the output stream rather than assumed equal to the input's, because a muxer
           may choose another time base when writing its header. */
        out_tb = oc->streams[pkt->stream_index]->time_base;
        /* dts is preferred because it follows packet order, while pts can jump back where frames
           are reordered. */
        ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        ts_us = ts != AV_NOPTS_VALUE ? av_rescale_q(ts, in_tb, AV_TIME_BASE_Q) : AV_NOPTS_VALUE;
        if (ts_us != AV_NOPTS_VALUE) {
            if (first_us == AV_NOPTS_VALUE)
                first_us = ts_us;
            /* The limit is exclusive: with -t 2 and a first time of 500000, a packet at 2500000
               ends the loop unwritten. */
            if (o->max_us >= 0 && saturated_sub(ts_us, first_us) >= o->max_us) {
                av_packet_unref(pkt);
                break;
            }
            if (o->realtime) {
                /* A packet 0.5 s after the first is due at wall_start + 500000; one already late
                   goes out without waiting. */
                int64_t due = saturated_add(wall_start, saturated_sub(ts_us, first_us));
                while (!stop_requested && av_gettime_relative() < due)
                    av_usleep((unsigned)FFMIN(due - av_gettime_relative(), 100000));
            }
        }
        shift = av_rescale_q(shift_us, AV_TIME_BASE_Q, in_tb);
        /* Saved because av_packet_unref resets the packet's fields, and the messages below still
           need the index. */
        index = pkt->stream_index;
        /* The shift is in input units, so it is subtracted before rescaling. Missing timestamps
           are left alone, as they are markers and not times. */
        if ((pkt->pts != AV_NOPTS_VALUE && __builtin_sub_overflow(pkt->pts, shift, &pkt->pts)) ||
            (pkt->dts != AV_NOPTS_VALUE && __builtin_sub_overflow(pkt->dts, shift, &pkt->dts))) {
            fprintf(stderr, "packet of stream %d has a time that cannot be represented, skipped\n", index);
            av_packet_unref(pkt);
            continue;
        }
        av_packet_rescale_ts(pkt, in_tb, out_tb);
        /* The byte position belonged to the input file and means nothing in the output. */
        pkt->pos = -1;
        ret = ffext_write_frame(oc, pkt);
        av_packet_unref(pkt);
        /* EINVAL costs only this packet, which does not count towards -n; other errors end the
           loop. */
        if (ret == AVERROR(EINVAL)) {
            fprintf(stderr, "packet of stream %d refused, skipped\n", index);
            continue;
        }
        if (ret < 0) {
            print_error("write error on", o->output, ret);
            break;
        }
        written++;
    }
    /* Reached with ret at 0 or above after the end of input or the -t limit. A failed read or
       write skips the trailer and keeps its error for the exit code. */
    if (ret >= 0) {
        ret = av_write_trailer(oc);
        if (ret < 0)
            print_error("cannot finish", o->output, ret);
    }
    fprintf(stderr, "%ld packet(s) written\n", written);

end:
    /* Every failure after the input is open jumps to this cleanup, so packet and output may still
       be NULL. The I/O handle is closed before the context that holds it is freed. */
    av_packet_free(&pkt);
    if (oc) {
        avio_closep(&oc->pb);
        ffext_free_context(oc);
    }
    avformat_close_input(&ic);
    return ret < 0 ? 1 : 0;
}

static void dump_stream(const AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    /* the first two words of the codec parameters are the track code */
    printf("stream %d type=%d codec_id=0x%x codec=%s tb=%d/%d",
           st->index, (int)par->codec_type, (unsigned)par->codec_id,
           par->codec_id == FFEXT_CODEC_ID_RAWPACKET_AUDIO ? "rawpacket_audio" : avcodec_get_name(par->codec_id),
           st->time_base.num, st->time_base.den);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        /* The name is NULL for an unset or unknown format, hence the fallback when printing. */
        const char *pix = av_get_pix_fmt_name((enum AVPixelFormat)par->format);
        printf(" video=%dx%d pix_fmt=%s fps=%d/%d", par->width, par->height, pix ? pix : "none",
               st->avg_frame_rate.num, st->avg_frame_rate.den);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        const char *fmt = av_get_sample_fmt_name((enum AVSampleFormat)par->format);
        printf(" audio=%dHz channels=%d sample_fmt=%s", par->sample_rate, par->ch_layout.nb_channels,
               fmt ? fmt : "none");
    }
    printf(" extradata=%d\n", par->extradata_size);
}

static int run_dump(const Options *o)
{
    AVFormatContext *ic = NULL;
    AVPacket *pkt;
    long count = 0;
    unsigned i;
    int ret;

    ret = open_input(o, &ic);
    if (ret < 0)
        return 1;
    printf("format %s\n", ic->iformat->name);
    printf("start_time_realtime %" PRId64 "\n", ic->start_time_realtime);
    printf("streams %u\n", ic->nb_streams);
    for (i = 0; i < ic->nb_streams; i++)
        dump_stream(ic->streams[i]);
    /* Flushed here and after each packet so a reader on a pipe sees the lines while the next read
       blocks. */
    fflush(stdout);

    pkt = av_packet_alloc();
    if (!pkt) {
        avformat_close_input(&ic);
        return 1;
    }
    while (!stop_requested && (o->max_packets < 0 || count < o->max_packets)) {
        ret = read_packet(o, ic, pkt);
        if (ret <= 0)
            break;
        /* Times are printed in the stream's own time base; an unset one appears as
           -9223372036854775808. */
        printf("packet stream=%d pts=%" PRId64 " dts=%" PRId64 " duration=%" PRId64 " size=%d key=%d\n",
               pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->size,
               (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0);
        fflush(stdout);
        av_packet_unref(pkt);
        count++;
    }
    printf("packets %ld\n", count);
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return ret < 0 ? 1 : 0;
}

int main(int argc, char **argv)
{
    struct sigaction sa;
    Options o;

    /* Zeroed flags leave SA_RESTART off, so a signal can break a blocked system call instead of
       having it resumed. */
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    /* A client that disconnects then shows up as a write error rather than killing the process. */
    signal(SIGPIPE, SIG_IGN);
    av_log_set_level(AV_LOG_WARNING);
    avformat_network_init();

    if (argc >= 2 && !strcmp(argv[1], "mux")) {
        /* Bad usage exits with 2, while failures at run time exit with 1. */
        if (parse_options(argc - 2, argv + 2, 1, &o) < 0) {
            usage();
            return 2;
        }
        return run_mux(&o);
    }
    if (argc >= 2 && !strcmp(argv[1], "dump")) {
        if (parse_options(argc - 2, argv + 2, 0, &o) < 0) {
            usage();
            return 2;
        }
        return run_dump(&o);
    }
    usage();
    return 2;
}
