/* "rawpacket" demuxer: streams from the header, packets with the key flags as sent. */
#include <string.h>

#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>

#include "ffext.h"
#include "rawpacket.h"

/* With "reuse_buffers", payloads go into buffers of pools by size class, a
 * quarter of an octave each (a buffer is at most a quarter larger than its
 * payload), so a reader that releases each packet before the next allocates
 * nothing per packet. Off by default: a reader that keeps many packets would
 * keep the pools' buffers with them until the input closes. */
#define POOL_MIN_SHIFT 10 /* smaller payloads: one plain allocation */
/* Exclusive bound: the largest class is seven quarters of 1 << 20, 1835008 bytes. Larger payloads
   get a plain allocation too. */
#define POOL_MAX_SHIFT 21
#define POOL_STEPS 4
/* Eleven octaves of four steps make 44 classes. */
#define POOL_CLASSES ((POOL_MAX_SHIFT - POOL_MIN_SHIFT) * POOL_STEPS)

/* Private state of one open input. FFmpeg allocates it zeroed, so the pools start out NULL; the
   header reader sets data_offset, which the seek returns to, and the payload reader fills in pools
   as sizes turn up. */
typedef struct RawPacketDemux {
    /* Has to stay the first member: FFmpeg's option code finds the class through the start of the
       private data. */
    const AVClass *class;
    int reuse_buffers;
    int64_t data_offset; /* first packet */
    AVBufferPool *pools[POOL_CLASSES];
} RawPacketDemux;

/* The octave comes from c / 4 and the quarter within it from c % 4: class 0 is 1024 bytes, class 1
   is 1280, class 3 is 1792 and class 4 is 2048. */
static size_t pool_class_size(int c)
{
    return ((size_t)1 << (POOL_MIN_SHIFT + c / POOL_STEPS)) / POOL_STEPS * (POOL_STEPS + c % POOL_STEPS);
}

/* The smallest class that holds `needed` bytes, -1 for none. */
static int pool_class(size_t needed)
{
    int c;
    if (needed < ((size_t)1 << POOL_MIN_SHIFT))
        return -1;
    /* Sizes rise with c, so the first fit is the smallest: 1364 bytes skip 1024 and 1280 and land
       in class 2, 1536 bytes. */
    for (c = 0; c < POOL_CLASSES; c++) {
        if (pool_class_size(c) >= needed)
            return c;
    }
    return -1;
}

/* An unlisted code is not an error; the stream is kept with an unknown type. */
static enum AVMediaType media_type(int code)
{
    switch (code) {
    case RAWPACKET_MEDIA_VIDEO: return AVMEDIA_TYPE_VIDEO;
    case RAWPACKET_MEDIA_AUDIO: return AVMEDIA_TYPE_AUDIO;
    case RAWPACKET_MEDIA_DATA: return AVMEDIA_TYPE_DATA;
    case RAWPACKET_MEDIA_SUBTITLE: return AVMEDIA_TYPE_SUBTITLE;
    case RAWPACKET_MEDIA_ATTACHMENT: return AVMEDIA_TYPE_ATTACHMENT;
    default: return AVMEDIA_TYPE_UNKNOWN;
    }
}

/* Codecs travel by name, so the stream does not depend on the numbers of FFmpeg's enum. The
   preview audio name is checked before FFmpeg's own table, and an unknown name gives
   AV_CODEC_ID_NONE. */
static enum AVCodecID codec_id(const char *name)
{
    const AVCodecDescriptor *d;

    if (!strcmp(name, RAWPACKET_AUDIO_CODEC_NAME))
        return FFEXT_CODEC_ID_RAWPACKET_AUDIO;
    d = avcodec_descriptor_get_by_name(name);
    return d ? d->id : AV_CODEC_ID_NONE;
}

/* A bounded reader over one stream record. */
typedef struct Record {
    const uint8_t *p, *end;
    /* Sticky: once set it stays set, which lets parse_stream read a long run of fields and check
       only once. */
    int short_read;
} Record;

static uint32_t rd32(Record *r)
{
    uint32_t v;
    if (r->end - r->p < 4) {
        r->short_read = 1;
        /* Moving to the end makes the following reads fail as well, so a later field cannot be
           taken from misplaced bytes. */
        r->p = r->end;
        return 0;
    }
    v = AV_RL32(r->p);
    r->p += 4;
    return v;
}

static uint64_t rd64(Record *r)
{
    /* The low half comes first on the wire. Two separate statements fix the order of the reads,
       which a single expression would not. */
    uint64_t lo = rd32(r);
    uint64_t hi = rd32(r);
    return lo | (hi << 32);
}

static void rdstr(Record *r, char *out, size_t out_size)
{
    unsigned len;
    if (r->end - r->p < 2) {
        r->short_read = 1;
        r->p = r->end;
        out[0] = 0;
        return;
    }
    len = AV_RL16(r->p);
    r->p += 2;
    /* The length must leave room for the terminator: a 65-byte buffer takes at most 64 characters.
       On failure out is an empty string, so callers can still use it. */
    if (len > RAWPACKET_MAX_NAME || len >= out_size || r->end - r->p < (ptrdiff_t)len) {
        r->short_read = 1;
        r->p = r->end;
        out[0] = 0;
        return;
    }
    memcpy(out, r->p, len);
    out[len] = 0;
    r->p += len;
}

static int parse_stream(AVFormatContext *s, AVStream *st, Record *r)
{
    AVCodecParameters *par = st->codecpar;
    char name[RAWPACKET_MAX_NAME + 1], fmt[RAWPACKET_MAX_NAME + 1];
    int32_t channels;
    uint64_t mask;
    uint32_t extradata_size;

    /* The fields have no tags, so this order has to match write_stream in the muxer exactly; a
       field added on one side alone shifts all that follow. The int32_t casts bring back negative
       values such as -1. */
    par->codec_type = media_type((int32_t)rd32(r));
    rdstr(r, name, sizeof(name));
    par->codec_id = codec_id(name);
    par->codec_tag = rd32(r);
    st->time_base.num = (int32_t)rd32(r);
    st->time_base.den = (int32_t)rd32(r);
    par->bit_rate = (int64_t)rd64(r);
    par->width = (int32_t)rd32(r);
    par->height = (int32_t)rd32(r);
    par->sample_aspect_ratio.num = (int32_t)rd32(r);
    par->sample_aspect_ratio.den = (int32_t)rd32(r);
    rdstr(r, fmt, sizeof(fmt));
    par->sample_rate = (int32_t)rd32(r);
    channels = (int32_t)rd32(r);
    mask = rd64(r);
    par->frame_size = (int32_t)rd32(r);
    par->block_align = (int32_t)rd32(r);
    st->avg_frame_rate.num = (int32_t)rd32(r);
    st->avg_frame_rate.den = (int32_t)rd32(r);
    st->r_frame_rate.num = (int32_t)rd32(r);
    st->r_frame_rate.den = (int32_t)rd32(r);
    par->profile = (int32_t)rd32(r);
    par->level = (int32_t)rd32(r);
    par->color_range = (enum AVColorRange)rd32(r);
    par->field_order = (enum AVFieldOrder)rd32(r);
    extradata_size = rd32(r);
    /* Covers all the reads above. Fields past the end came back as zero or empty and must not be
       used. */
    if (r->short_read)
        return AVERROR_INVALIDDATA;

    /* The values come straight from the input. A time base has to be positive to be usable as a
       divisor, and the two enums are checked as unsigned so that negative values fail too. */
    if (st->time_base.num <= 0 || st->time_base.den <= 0 || par->width < 0 || par->height < 0 ||
        par->sample_rate < 0 || channels < 0 || channels > 64 ||
        (unsigned)par->color_range >= AVCOL_RANGE_NB ||
        (unsigned)par->field_order > AV_FIELD_BT) {
        av_log(s, AV_LOG_ERROR, "stream %d: bad parameters\n", st->index);
        return AVERROR_INVALIDDATA;
    }
    /* An unknown codec only earns a warning, so the other streams stay readable. "none" is what
       the muxer writes for a stream without a codec, so it passes quietly. */
    if (par->codec_id == AV_CODEC_ID_NONE && strcmp(name, "none"))
        av_log(s, AV_LOG_WARNING, "stream %d: unknown codec '%s'\n", st->index, name);

    /* -1 stands for no format in both the pixel and the sample enum, and an unknown name gives the
       same. Other media types keep it. */
    par->format = -1;
    if (fmt[0] && par->codec_type == AVMEDIA_TYPE_VIDEO)
        par->format = av_get_pix_fmt(fmt);
    else if (fmt[0] && par->codec_type == AVMEDIA_TYPE_AUDIO)
        par->format = av_get_sample_fmt(fmt);

    /* The mask is used only if its bit count equals the channel count: mask 0x3 with 2 channels
       gives stereo. A zero or mismatched mask falls back to FFmpeg's default layout for that
       count. */
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && channels > 0) {
        av_channel_layout_uninit(&par->ch_layout);
        if (mask && av_popcount64(mask) == channels)
            av_channel_layout_from_mask(&par->ch_layout, mask);
        else
            av_channel_layout_default(&par->ch_layout, channels);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        /* callers still read the pre-5.1 fields */
        par->channels = channels;
        par->channel_layout = par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0;
#pragma GCC diagnostic pop
    }

    if (extradata_size > RAWPACKET_MAX_EXTRADATA || r->end - r->p < (ptrdiff_t)extradata_size)
        return AVERROR_INVALIDDATA;
    if (extradata_size) {
        /* Decoders may read past the end of extradata, hence the zeroed padding, which
           extradata_size does not count. The buffer belongs to the codec parameters from here on. */
        par->extradata = av_mallocz(extradata_size + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!par->extradata)
            return AVERROR(ENOMEM);
        memcpy(par->extradata, r->p, extradata_size);
        par->extradata_size = (int)extradata_size;
        r->p += extradata_size;
    }
    /* timestamps are wall-clock microseconds or the like: never wrap them */
    st->pts_wrap_bits = 64;
    return 0;
}

static int rawpacket_probe(const AVProbeData *p)
{
    /* The size check comes first so that a shorter probe buffer is never compared beyond its end. */
    if (p->buf_size >= RAWPACKET_MAGIC_SIZE && !memcmp(p->buf, RAWPACKET_MAGIC, RAWPACKET_MAGIC_SIZE))
        return AVPROBE_SCORE_MAX;
    return 0;
}

static int read_exact(AVIOContext *pb, uint8_t *buf, int size)
{
    int ret = avio_read(pb, buf, size);
    if (ret == size)
        return 0;
    /* An end of input, even before the first byte, counts as invalid data here, because the header
       and the records must be complete. Real I/O errors pass through unchanged. */
    if (ret < 0 && ret != AVERROR_EOF)
        return ret;
    return AVERROR_INVALIDDATA;
}

static int rawpacket_read_header(AVFormatContext *s)
{
    RawPacketDemux *ctx = s->priv_data;
    /* The 16 bytes after the signature are version (4), stream count (4) and start time (8). */
    uint8_t head[RAWPACKET_MAGIC_SIZE + 16];
    uint32_t version, count, i;
    int ret;

    ret = read_exact(s->pb, head, sizeof(head));
    if (ret < 0)
        return ret;
    if (memcmp(head, RAWPACKET_MAGIC, RAWPACKET_MAGIC_SIZE))
        return AVERROR_INVALIDDATA;
    version = AV_RL32(head + 8);
    count = AV_RL32(head + 12);
    if (version != RAWPACKET_VERSION) {
        av_log(s, AV_LOG_ERROR, "unsupported rawpacket version %u\n", version);
        return AVERROR_PATCHWELCOME;
    }
    if (count < 1 || count > RAWPACKET_MAX_STREAMS) {
        av_log(s, AV_LOG_ERROR, "bad stream count %u\n", count);
        return AVERROR_INVALIDDATA;
    }
    s->start_time_realtime = (int64_t)AV_RL64(head + 16);

    for (i = 0; i < count; i++) {
        uint8_t size_buf[4];
        uint32_t size;
        uint8_t *rec;
        Record r;
        AVStream *st;

        ret = read_exact(s->pb, size_buf, 4);
        if (ret < 0)
            return ret;
        size = AV_RL32(size_buf);
        /* Checked before the allocation, so a corrupt size cannot ask for gigabytes, and the cast
           to int below stays in range. */
        if (size > RAWPACKET_MAX_RECORD)
            return AVERROR_INVALIDDATA;
        rec = av_malloc(size ? size : 1);
        if (!rec)
            return AVERROR(ENOMEM);
        ret = read_exact(s->pb, rec, (int)size);
        if (ret < 0) {
            av_free(rec);
            return ret;
        }
        /* Streams are created in file order, which gives them the index that packet headers refer
           to. */
        st = avformat_new_stream(s, NULL);
        if (!st) {
            av_free(rec);
            return AVERROR(ENOMEM);
        }
        /* An empty record starts with p equal to end, so its first read sets short_read and
           parse_stream rejects it. */
        r.p = rec;
        r.end = rec + size;
        r.short_read = 0;
        ret = parse_stream(s, st, &r);
        /* parse_stream has copied what it keeps, so the record can go whether it succeeded or not.
           Bytes after the extradata are ignored. */
        av_free(rec);
        if (ret < 0)
            return ret;
    }
    /* The reader now stands at the first packet header. */
    ctx->data_offset = avio_tell(s->pb);
    return 0;
}

static int read_packet_header(AVIOContext *pb, uint8_t head[RAWPACKET_PACKET_HEADER_SIZE])
{
    int ret = avio_read(pb, head, RAWPACKET_PACKET_HEADER_SIZE);
    if (ret == RAWPACKET_PACKET_HEADER_SIZE)
        return 0;
    if (ret == AVERROR_EOF || ret == 0)
        return AVERROR_EOF;
    if (ret < 0)
        return ret;
    /* A live stream can be cut anywhere, so a partial header ends the input normally instead of
       failing it. */
    return AVERROR_EOF; /* stream ended inside a packet header */
}

/* av_get_packet(), from a pool when buffers are reused. */
static int read_payload(AVFormatContext *s, AVPacket *pkt, int size)
{
    RawPacketDemux *ctx = s->priv_data;
    /* The class is chosen with the padding included, so the clearing after the read stays inside
       the buffer even for a full payload. */
    const size_t needed = (size_t)size + AV_INPUT_BUFFER_PADDING_SIZE;
    const int c = ctx->reuse_buffers ? pool_class(needed) : -1;
    AVBufferRef *buf;
    int ret;

    /* Taken when the option is off and for sizes outside the classes. */
    if (c < 0)
        return av_get_packet(s->pb, pkt, size);
    /* Pools are created at first use, so an input pays only for the size classes it meets. */
    if (!ctx->pools[c]) {
        ctx->pools[c] = av_buffer_pool_init(pool_class_size(c), NULL);
        if (!ctx->pools[c])
            return AVERROR(ENOMEM);
    }
    buf = av_buffer_pool_get(ctx->pools[c]);
    if (!buf)
        return AVERROR(ENOMEM);
    ret = avio_read(s->pb, buf->data, size);
    if (ret < 0) {
        av_buffer_unref(&buf);
        return ret;
    }
    /* Pooled buffers still hold bytes of earlier payloads, so the padding is cleared each time,
       counted from what was really read. */
    memset(buf->data + ret, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    /* The packet takes over the reference; releasing the packet hands the buffer back to the pool. */
    pkt->buf = buf;
    pkt->data = buf->data;
    pkt->size = ret;
    return ret;
}

static int rawpacket_read_packet(AVFormatContext *s, AVPacket *pkt)
{
    uint8_t head[RAWPACKET_PACKET_HEADER_SIZE];
    uint32_t index, flags, size;
    /* Taken before the header is read, so pkt->pos marks where the whole packet starts. */
    int64_t pos = avio_tell(s->pb);
    int ret;

    ret = read_packet_header(s->pb, head);
    if (ret < 0)
        return ret;
    /* There is no search for the next marker: a mismatch ends reading with an error. */
    if (AV_RL32(head) != RAWPACKET_SYNC) {
        av_log(s, AV_LOG_ERROR, "lost packet sync at %"PRId64"\n", pos);
        return AVERROR_INVALIDDATA;
    }
    index = AV_RL32(head + 4);
    flags = AV_RL32(head + 8);
    size = AV_RL32(head + 12);
    /* The index must be checked before it reaches pkt->stream_index, and the size limit of 64 MiB
       keeps the cast to int in range. */
    if (index >= s->nb_streams || size > RAWPACKET_MAX_PACKET) {
        av_log(s, AV_LOG_ERROR, "bad packet header at %"PRId64"\n", pos);
        return AVERROR_INVALIDDATA;
    }
    ret = read_payload(s, pkt, (int)size);
    if (ret < 0)
        return ret == AVERROR_EOF ? AVERROR_EOF : ret;
    /* A payload cut short is not handed out; its buffer is released and the input ends as if the
       packet had not begun. */
    if ((uint32_t)ret != size) {
        av_log(s, AV_LOG_WARNING, "stream ended inside a packet; dropped\n");
        av_packet_unref(pkt);
        return AVERROR_EOF;
    }
    pkt->stream_index = (int)index;
    pkt->pts = (int64_t)AV_RL64(head + 16);
    pkt->dts = (int64_t)AV_RL64(head + 24);
    pkt->duration = (int64_t)AV_RL64(head + 32);
    pkt->pos = pos;
    pkt->flags = 0;
    if (flags & RAWPACKET_FLAG_KEY)
        pkt->flags |= AV_PKT_FLAG_KEY;
    if (flags & RAWPACKET_FLAG_CORRUPT)
        pkt->flags |= AV_PKT_FLAG_CORRUPT;
    if (flags & RAWPACKET_FLAG_DISCARD)
        pkt->flags |= AV_PKT_FLAG_DISCARD;
    return 0;
}

/* Forward scan from the first packet to the first key packet of stream_index at or after ts. */
static int rawpacket_read_seek(AVFormatContext *s, int stream_index, int64_t ts, int flags)
{
    RawPacketDemux *ctx = s->priv_data;
    uint8_t head[RAWPACKET_PACKET_HEADER_SIZE];
    int64_t pos, ret;

    /* The scan starts by going back to the first packet, which a pipe or socket cannot do. */
    if (!(s->pb->seekable & AVIO_SEEKABLE_NORMAL))
        return AVERROR(ENOSYS);
    if (stream_index < 0 || (unsigned)stream_index >= s->nb_streams)
        stream_index = 0;
    ret = avio_seek(s->pb, ctx->data_offset, SEEK_SET);
    if (ret < 0)
        return (int)ret;
    for (;;) {
        uint32_t size;
        int64_t pts;

        pos = avio_tell(s->pb);
        ret = read_packet_header(s->pb, head);
        if (ret < 0)
            break;
        if (AV_RL32(head) != RAWPACKET_SYNC)
            return AVERROR_INVALIDDATA;
        size = AV_RL32(head + 12);
        pts = (int64_t)AV_RL64(head + 16);
        /* Without a pts the dts stands in. A key packet that has neither is accepted below as a
           match. */
        if (pts == AV_NOPTS_VALUE)
            pts = (int64_t)AV_RL64(head + 24);
        /* Returns to the start of the matching header so the next read delivers this packet.
           avio_seek gives the new position on success, and FFMIN turns that into 0 while keeping a
           negative error. */
        if ((int)AV_RL32(head + 4) == stream_index && (AV_RL32(head + 8) & RAWPACKET_FLAG_KEY) &&
            (pts == AV_NOPTS_VALUE || pts >= ts))
            return (int)FFMIN(avio_seek(s->pb, pos, SEEK_SET), 0);
        /* Payloads are skipped unread, so the scan costs one header per packet; the time still
           grows with the distance from the start. */
        if (size > RAWPACKET_MAX_PACKET || avio_skip(s->pb, size) < 0)
            return AVERROR_INVALIDDATA;
    }
    /* nothing at or after ts: leave the reader at the end */
    return ret == AVERROR_EOF ? 0 : (int)ret;
}

static int rawpacket_read_close(AVFormatContext *s)
{
    RawPacketDemux *ctx = s->priv_data;
    int c;
    /* Buffers still held go when their last packet does. */
    for (c = 0; c < POOL_CLASSES; c++)
        av_buffer_pool_uninit(&ctx->pools[c]);
    return 0;
}

/* Zero by default, and marked as a decoding option, so it can be passed in the options of the
   opening call. */
static const AVOption rawpacket_options[] = {
    {"reuse_buffers", "take payload buffers from pools, for readers that release each packet before the next",
     offsetof(RawPacketDemux, reuse_buffers), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, AV_OPT_FLAG_DECODING_PARAM, NULL},
    {NULL},
};

static const AVClass rawpacket_demuxer_class = {
    .class_name = "rawpacket demuxer",
    .item_name = av_default_item_name,
    .option = rawpacket_options,
    .version = LIBAVUTIL_VERSION_INT,
};

/* The flags turn off FFmpeg's binary and generic index searches and refuse byte seeks, so seeking
   by timestamp rests on rawpacket_read_seek alone. */
const AVInputFormat ff_rawpacket_demuxer_format = {
    .name = FFEXT_RAWPACKET_NAME,
    .long_name = "Morvane raw packet stream",
    .flags = AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK,
    .extensions = "rawpacket",
    .priv_data_size = sizeof(RawPacketDemux),
    .priv_class = &rawpacket_demuxer_class,
    .read_probe = rawpacket_probe,
    .read_header = rawpacket_read_header,
    .read_packet = rawpacket_read_packet,
    .read_seek = rawpacket_read_seek,
    .read_close = rawpacket_read_close,
};

const AVInputFormat *ff_rawpacket_demuxer(void)
{
    return &ff_rawpacket_demuxer_format;
}
