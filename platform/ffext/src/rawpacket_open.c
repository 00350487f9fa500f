/*
 * Entry points that know "rawpacket" beside FFmpeg's own formats. FFmpeg 5.1
 * keeps no list of outside formats, so lookups by name and detection of an
 * unnamed input have to pass through here.
 */
#include <string.h>

#include "ffext.h"
#include "rawpacket.h"

const AVInputFormat *ffext_find_input_format(const char *short_name)
{
    if (!short_name)
        return NULL;
    if (!strcmp(short_name, FFEXT_RAWPACKET_NAME))
        return &ff_rawpacket_demuxer_format;
    return av_find_input_format(short_name);
}

const AVOutputFormat *ffext_find_output_format(const char *short_name)
{
    if (!short_name)
        return NULL;
    if (!strcmp(short_name, FFEXT_RAWPACKET_NAME))
        return &ff_rawpacket_muxer_format;
    return av_guess_format(short_name, NULL, NULL);
}

static int has_rawpacket_extension(const char *filename)
{
    const char *dot = filename ? strrchr(filename, '.') : NULL;
    return dot && !strcmp(dot + 1, "rawpacket");
}

int ffext_alloc_output_context2(AVFormatContext **ctx, const AVOutputFormat *oformat,
                                const char *format_name, const char *filename)
{
    if (!oformat) {
        if (format_name)
            oformat = ffext_find_output_format(format_name);
        else if (has_rawpacket_extension(filename))
            oformat = &ff_rawpacket_muxer_format;
        if (format_name && !oformat) {
            *ctx = NULL;
            return AVERROR(EINVAL);
        }
    }
    return avformat_alloc_output_context2(ctx, oformat, oformat ? NULL : format_name, filename);
}

/*
 * Looks at the first bytes of pb without consuming them. FFmpeg's own probe
 * reads a buffer and rewinds pb onto it, which also works on sockets; we only
 * use that rewind, then read the signature from the restored buffer.
 */
static int peek_signature(AVFormatContext *s, AVIOContext *pb, const char *url)
{
    const AVInputFormat *guess = NULL;
    uint8_t sig[RAWPACKET_MAGIC_SIZE];
    int ret, n;

    ret = av_probe_input_buffer2(pb, &guess, url, s, 0, 2048);
    if (ret < 0 && ret != AVERROR_INVALIDDATA)
        return ret;
    n = avio_read(pb, sig, sizeof(sig));
    if (n < 0 && n != AVERROR_EOF)
        return n;
    ret = (int)avio_seek(pb, 0, SEEK_SET);
    if (ret < 0)
        return ret;
    return n == (int)sizeof(sig) && !memcmp(sig, RAWPACKET_MAGIC, sizeof(sig));
}

int ffext_open_input(AVFormatContext **ps, const char *url,
                     const AVInputFormat *fmt, AVDictionary **options)
{
    AVFormatContext *s;
    AVIOContext *pb = NULL;
    AVDictionary *io_opts = NULL;
    int ret;

    if (!ps)
        return AVERROR(EINVAL);
    s = *ps;
    if (fmt || (s && (s->pb || (s->flags & AVFMT_FLAG_CUSTOM_IO))))
        return avformat_open_input(ps, url, fmt, options);

    if (!s) {
        s = avformat_alloc_context();
        if (!s)
            return AVERROR(ENOMEM);
        *ps = s;
    }
    /* protocol options are taken by the opening of pb, the rest go to the demuxer */
    if (options && *options) {
        ret = av_dict_copy(&io_opts, *options, 0);
        if (ret < 0)
            goto fail;
    }
    ret = avio_open2(&pb, url ? url : "", AVIO_FLAG_READ | s->avio_flags,
                     &s->interrupt_callback, &io_opts);
    if (ret == AVERROR_PROTOCOL_NOT_FOUND) {
        /* demuxers that open their own connections (rtsp, devices) carry no byte
           stream to peek at, so they cannot be rawpacket: let FFmpeg open them */
        av_dict_free(&io_opts);
        return avformat_open_input(ps, url, NULL, options);
    }
    if (ret < 0)
        goto fail;
    if (options) {
        /* what the protocol did not take goes on to the demuxer */
        av_dict_free(options);
        *options = io_opts;
        io_opts = NULL;
    }
    av_dict_free(&io_opts);

    ret = peek_signature(s, pb, url);
    if (ret < 0)
        goto fail;
    if (ret == 1)
        fmt = &ff_rawpacket_demuxer_format;

    s->pb = pb;
    ret = avformat_open_input(ps, url, fmt, options);
    if (ret < 0) {
        /* the context is gone; pb counted as the caller's own */
        avio_closep(&pb);
        return ret;
    }
    /* pb came from avio_open2: let avformat_close_input() close it */
    (*ps)->flags &= ~AVFMT_FLAG_CUSTOM_IO;
    return ret;

fail:
    av_dict_free(&io_opts);
    avio_closep(&pb);
    avformat_free_context(s);
    *ps = NULL;
    return ret;
}
