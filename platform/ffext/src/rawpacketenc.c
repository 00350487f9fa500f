/* "rawpacket" muxer: codec parameters once, then packets as they are. */
#include <string.h>

#include <libavutil/avstring.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>

#include "ffext.h"
#include "rawpacket.h"

/* Writes streams and packets in the little-endian layout that the rawpacket demuxer reads back.
   The header writer puts out the signature, the stream count and one size-prefixed record per
   stream; the packet writer then adds a fixed header and the untouched payload for each packet.
   Media types, codecs and sample or pixel formats are turned into wire codes or names, not
   FFmpeg's numbers. Output that cannot seek is flushed after the header and after each packet, and
   write errors are collected from the I/O context at the end of each callback. */
static int media_code(enum AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_VIDEO: return RAWPACKET_MEDIA_VIDEO;
    case AVMEDIA_TYPE_AUDIO: return RAWPACKET_MEDIA_AUDIO;
    case AVMEDIA_TYPE_DATA: return RAWPACKET_MEDIA_DATA;
    case AVMEDIA_TYPE_SUBTITLE: return RAWPACKET_MEDIA_SUBTITLE;
    case AVMEDIA_TYPE_ATTACHMENT: return RAWPACKET_MEDIA_ATTACHMENT;
    default: return RAWPACKET_MEDIA_UNKNOWN;
    }
}

static const char *codec_wire_name(enum AVCodecID id)
{
    /* The mirror of codec_id in the demuxer: this name has to be the one it compares against. */
    if (id == FFEXT_CODEC_ID_RAWPACKET_AUDIO)
        return RAWPACKET_AUDIO_CODEC_NAME;
    return avcodec_get_name(id);
}

static void put_string(AVIOContext *pb, const char *s)
{
    /* Writes a 16-bit length and the bytes without a terminator. NULL is sent as length 0, and
       longer strings are cut to 64 bytes, the most the demuxer accepts. */
    size_t len = s ? strlen(s) : 0;
    if (len > RAWPACKET_MAX_NAME)
        len = RAWPACKET_MAX_NAME;
    avio_wl16(pb, (unsigned)len);
    if (len)
        avio_write(pb, (const unsigned char *)s, (int)len);
}

static const char *format_name(const AVCodecParameters *par)
{
    /* An empty name tells the demuxer to leave the format unset. */
    if (par->format < 0)
        return "";
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        const char *n = av_get_pix_fmt_name((enum AVPixelFormat)par->format);
        return n ? n : "";
    }
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        const char *n = av_get_sample_fmt_name((enum AVSampleFormat)par->format);
        return n ? n : "";
    }
    return "";
}

/* The record goes through a dynamic buffer so its size can lead it. */
static int write_stream(AVFormatContext *s, const AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    AVIOContext *dyn;
    uint8_t *buf;
    int size, ret;

    if (par->extradata_size < 0 || par->extradata_size > RAWPACKET_MAX_EXTRADATA) {
        av_log(s, AV_LOG_ERROR, "stream %d: extradata too large\n", st->index);
        return AVERROR(EINVAL);
    }
    ret = avio_open_dyn_buf(&dyn);
    if (ret < 0)
        return ret;

    /* An unknown type, -1, goes out as 0xFFFFFFFF, and the demuxer's cast to int32_t restores it.
       From here on the order is the format: parse_stream reads the same fields in the same
       sequence. */
    avio_wl32(dyn, (unsigned)media_code(par->codec_type));
    put_string(dyn, codec_wire_name(par->codec_id));
    avio_wl32(dyn, par->codec_tag);
    avio_wl32(dyn, (unsigned)st->time_base.num);
    avio_wl32(dyn, (unsigned)st->time_base.den);
    avio_wl64(dyn, (uint64_t)par->bit_rate);
    avio_wl32(dyn, (unsigned)par->width);
    avio_wl32(dyn, (unsigned)par->height);
    avio_wl32(dyn, (unsigned)par->sample_aspect_ratio.num);
    avio_wl32(dyn, (unsigned)par->sample_aspect_ratio.den);
    put_string(dyn, format_name(par));
    avio_wl32(dyn, (unsigned)par->sample_rate);
    avio_wl32(dyn, (unsigned)par->ch_layout.nb_channels);
    /* Layouts that are not a plain mask are sent as 0, and the demuxer then picks a default from
       the channel count. */
    avio_wl64(dyn, par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0);
    avio_wl32(dyn, (unsigned)par->frame_size);
    avio_wl32(dyn, (unsigned)par->block_align);
    avio_wl32(dyn, (unsigned)st->avg_frame_rate.num);
    avio_wl32(dyn, (unsigned)st->avg_frame_rate.den);
    avio_wl32(dyn, (unsigned)st->r_frame_rate.num);
    avio_wl32(dyn, (unsigned)st->r_frame_rate.den);
    avio_wl32(dyn, (unsigned)par->profile);
    avio_wl32(dyn, (unsigned)par->level);
    avio_wl32(dyn, (unsigned)par->color_range);
    avio_wl32(dyn, (unsigned)par->field_order);
    avio_wl32(dyn, (unsigned)par->extradata_size);
    if (par->extradata_size > 0)
        avio_write(dyn, par->extradata, par->extradata_size);

    size = avio_close_dyn_buf(dyn, &buf);
    if (size < 0 || !buf) {
        av_free(buf);
        return AVERROR(ENOMEM);
    }
    /* The fixed fields take 104 bytes, counting both string lengths. With "h264", "yuv420p" and 40
       bytes of extradata the size is 104 + 4 + 7 + 40 = 155, not counting these four bytes
       themselves. */
    avio_wl32(s->pb, (unsigned)size);
    avio_write(s->pb, buf, size);
    av_free(buf);
    return 0;
}

static int rawpacket_write_header(AVFormatContext *s)
{
    unsigned i;
    int ret;

    if (s->nb_streams < 1 || s->nb_streams > RAWPACKET_MAX_STREAMS) {
        av_log(s, AV_LOG_ERROR, "rawpacket carries 1 to %d streams, not %u\n",
               RAWPACKET_MAX_STREAMS, s->nb_streams);
        return AVERROR(EINVAL);
    }
    /* An unset start time becomes the current wall clock in microseconds. It is stored in the
       context, so the caller can read the value that was sent. */
    if (s->start_time_realtime == AV_NOPTS_VALUE || s->start_time_realtime == 0)
        s->start_time_realtime = av_gettime();

    avio_write(s->pb, (const unsigned char *)RAWPACKET_MAGIC, RAWPACKET_MAGIC_SIZE);
    avio_wl32(s->pb, RAWPACKET_VERSION);
    avio_wl32(s->pb, s->nb_streams);
    avio_wl64(s->pb, (uint64_t)s->start_time_realtime);
    for (i = 0; i < s->nb_streams; i++) {
        ret = write_stream(s, s->streams[i]);
        if (ret < 0)
            return ret;
    }
    /* Lets a live reader learn the streams before the first packet arrives. */
    if (!(s->pb->seekable & AVIO_SEEKABLE_NORMAL))
        avio_flush(s->pb);
    /* The avio writes return nothing; a failure stays in pb->error, so one check covers them all. */
    return s->pb->error < 0 ? s->pb->error : 0;
}

static int rawpacket_write_packet(AVFormatContext *s, AVPacket *pkt)
{
    unsigned flags = 0;

    if (!pkt) { /* flush request */
        avio_flush(s->pb);
        /* Tells FFmpeg that the flush is complete. These NULL packets arrive because the format
           sets AVFMT_ALLOW_FLUSH. */
        return 1;
    }
    /* The same limit as in the demuxer, checked before any byte is written so that a refused
       packet leaves the stream intact. */
    if (pkt->size < 0 || pkt->size > RAWPACKET_MAX_PACKET)
        return AVERROR(EINVAL);
    if (pkt->flags & AV_PKT_FLAG_KEY)
        flags |= RAWPACKET_FLAG_KEY;
    if (pkt->flags & AV_PKT_FLAG_CORRUPT)
        flags |= RAWPACKET_FLAG_CORRUPT;
    if (pkt->flags & AV_PKT_FLAG_DISCARD)
        flags |= RAWPACKET_FLAG_DISCARD;

    /* Four 32-bit and three 64-bit fields make 16 + 24 = 40 bytes, which must stay equal to
       RAWPACKET_PACKET_HEADER_SIZE. */
    avio_wl32(s->pb, RAWPACKET_SYNC);
    avio_wl32(s->pb, (unsigned)pkt->stream_index);
    avio_wl32(s->pb, flags);
    avio_wl32(s->pb, (unsigned)pkt->size);
    avio_wl64(s->pb, (uint64_t)pkt->pts);
    avio_wl64(s->pb, (uint64_t)pkt->dts);
    avio_wl64(s->pb, (uint64_t)pkt->duration);
    if (pkt->size)
        avio_write(s->pb, pkt->data, pkt->size);
    /* a live reader waits on every packet; don't sit on them in the buffer */
    if (!(s->pb->seekable & AVIO_SEEKABLE_NORMAL))
        avio_flush(s->pb);
    return s->pb->error < 0 ? s->pb->error : 0;
}

static int rawpacket_write_trailer(AVFormatContext *s)
{
    /* The format has no end marker or index; the demuxer takes the end of the data as the end of
       the stream. */
    avio_flush(s->pb);
    return s->pb->error < 0 ? s->pb->error : 0;
}

/* The timestamp flags let equal and negative timestamps through, in keeping with packets being
   stored as they are. The codecs named here are only defaults for callers that ask the format for
   one. */
const AVOutputFormat ff_rawpacket_muxer_format = {
    .name = FFEXT_RAWPACKET_NAME,
    .long_name = "Morvane raw packet stream",
    .extensions = "rawpacket",
    .audio_codec = AV_CODEC_ID_PCM_S16LE,
    .video_codec = AV_CODEC_ID_MJPEG,
    .subtitle_codec = AV_CODEC_ID_NONE,
    .flags = AVFMT_VARIABLE_FPS | AVFMT_TS_NONSTRICT | AVFMT_TS_NEGATIVE | AVFMT_ALLOW_FLUSH,
    .write_header = rawpacket_write_header,
    .write_packet = rawpacket_write_packet,
    .write_trailer = rawpacket_write_trailer,
};

const AVOutputFormat *ff_rawpacket_muxer(void)
{
    return &ff_rawpacket_muxer_format;
}
