/*
 * The recorder's muxer extras. FFmpeg 5.1's muxers reject the three extra
 * movflags and do not know "calculate_expected_file_size", so they are taken
 * out of the options here and kept per output context, together with the
 * counters behind the expected file size.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "ffext.h"

/* Wraps FFmpeg's header and packet writing so that an output context has a side record of extra
   flags and byte counters. ffext_write_header takes the private options out of the dictionary,
   lets FFmpeg write the header, then links a record into a global list keyed by the context
   pointer. The packet writers add what FFmpeg accepted to the counters, and
   ffext_expected_file_size turns them into an estimate of the finished file. One mutex guards the
   list and the records. A record lives until its context is forgotten, freed through
   ffext_free_context or given a new header. */
typedef struct MuxExtras {
    const AVFormatContext *ctx;
    int calculate_size;
    int movflags;
    /* Position of the output right after the header, so the estimate starts from what is already
       in the file. */
    int64_t header_bytes;
    int64_t payload_bytes;
    int64_t overhead_bytes;
    int64_t trailer_bytes;
    int64_t packets;
    int index_entry;   /* bytes of the closing index per chunk in the file (avi) */
    /* Set by choose_estimate before the record is linked; count_packet calls it without a null
       check. */
    int (*packet_overhead)(int size);
    struct MuxExtras *next;
} MuxExtras;

static pthread_mutex_t extras_lock = PTHREAD_MUTEX_INITIALIZER;
static MuxExtras *extras_list;

static const struct {
    const char *name;
    int bit;
} movflag_extras[] = {
    { "const_vrate", FFEXT_MOVFLAG_CONST_VRATE },
    { "build_moov", FFEXT_MOVFLAG_BUILD_MOOV },
    { "duration_update", FFEXT_MOVFLAG_DURATION_UPDATE },
};

/* caller holds extras_lock */
static MuxExtras **find_slot(const AVFormatContext *s)
{
    /* Works on the address of the link, not the node, so callers can insert or unlink at the head,
       middle or tail without special cases. A miss gives the tail link, which holds NULL. */
    MuxExtras **p = &extras_list;
    while (*p && (*p)->ctx != s)
        p = &(*p)->next;
    return p;
}

static int overhead_mov(int size) { return 16; }           /* sample tables or trun entry */
static int overhead_matroska(int size) { return 16; }      /* block header, cluster, cues */
/* An odd payload takes one pad byte: 5 bytes cost 8 + 1 = 9 extra. */
static int overhead_avi(int size) { return 8 + (size & 1); } /* chunk header */
static int overhead_none(int size) { return 0; }
static int overhead_mpegts(int size)
{
    /* Rounds up to whole TS packets: for 1000 bytes, 1197 / 184 gives 6 packets, 6 * 188 = 1128
       bytes, so 128 of overhead. */
    int64_t ts_packets = (size + 14 + 183) / 184; /* PES header, 184 payload bytes per TS packet */
    return (int)(ts_packets * 188 - size);
}
static int overhead_rawpacket(int size) { return 40; }

static int name_in(const char *name, const char *list)
{
    size_t n = strlen(name);
    const char *p = list;
    while ((p = strstr(p, name))) {
        /* A hit counts only between commas or the ends of the list, so a name that is merely part
           of a longer entry does not match. */
        if ((p == list || p[-1] == ',') && (p[n] == ',' || p[n] == 0))
            return 1;
        p += n;
    }
    return 0;
}

static void choose_estimate(MuxExtras *e, const AVFormatContext *s)
{
    const char *name = s->oformat ? s->oformat->name : "";

    /* Formats not matched below are estimated from header and payload alone. */
    e->packet_overhead = overhead_none;
    e->trailer_bytes = 0;
    if (name_in(name, "mov,mp4,ipod,ismv,3gp,3g2,f4v,psp")) {
        e->packet_overhead = overhead_mov;
        /* Grows with the stream count: two streams give 1024 + 1024 = 2048 bytes. */
        e->trailer_bytes = 1024 + 512 * (int64_t)s->nb_streams;
    } else if (name_in(name, "matroska,webm")) {
        e->packet_overhead = overhead_matroska;
        e->trailer_bytes = 1024 + 256 * (int64_t)s->nb_streams;
    } else if (name_in(name, "avi")) {
        /* avi pads a constant-rate stream with empty chunks; each chunk gets an idx1 entry */
        e->packet_overhead = overhead_avi;
        e->index_entry = 16;
        e->trailer_bytes = 8;
    } else if (name_in(name, "mpegts")) {
        e->packet_overhead = overhead_mpegts;
    } else if (!strcmp(name, FFEXT_RAWPACKET_NAME)) {
        e->packet_overhead = overhead_rawpacket;
    }
}

/* Splits "+a-b+c" into tokens, takes ours out, returns the rest (NULL when empty). */
static char *strip_movflags(const char *value, int *extras)
{
    size_t len = strlen(value);
    char *out = malloc(len + 1);
    const char *p = value;
    size_t o = 0;

    if (!out)
        return NULL;
    while (*p) {
        const char *start = p, *name = p;
        size_t i, n;
        int sign = 1, ours = 0;

        if (*p == '+' || *p == '-') {
            sign = *p == '+';
            name = ++p;
        }
        while (*p && *p != '+' && *p != '-')
            p++;
        n = (size_t)(p - name);
        /* Lengths are compared first because the token is not terminated.
           "+faststart-const_vrate+build_moov" leaves "+faststart", clears the const_vrate bit and
           sets the build_moov bit. */
        for (i = 0; i < sizeof(movflag_extras) / sizeof(movflag_extras[0]); i++) {
            if (strlen(movflag_extras[i].name) == n && !strncmp(name, movflag_extras[i].name, n)) {
                if (sign)
                    *extras |= movflag_extras[i].bit;
                else
                    *extras &= ~movflag_extras[i].bit;
                ours = 1;
            }
        }
        if (!ours && n) {
            /* a bare first flag needs a '+' once it no longer leads */
            if (start == name && o)
                out[o++] = '+';
            memcpy(out + o, start, (size_t)(p - start));
            o += (size_t)(p - start);
        }
    }
    /* When no flag is left this is an empty string; NULL means only that the allocation failed.
       The caller frees the result. */
    out[o] = 0;
    return out;
}

static int take_extras(AVDictionary **options, int *calculate, int *movflags)
{
    AVDictionaryEntry *e;

    if (!options || !*options)
        return 0;
    e = av_dict_get(*options, "calculate_expected_file_size", NULL, 0);
    if (e) {
        char *end;
        long v = strtol(e->value, &end, 10);
        /* The whole value must be a number: "1" passes, while "1x" and an empty value are refused. */
        if (end == e->value || *end)
            return AVERROR(EINVAL);
        *calculate = v != 0;
        av_dict_set(options, "calculate_expected_file_size", NULL, 0);
    }
    e = av_dict_get(*options, "movflags", NULL, 0);
    if (e) {
        char *rest = strip_movflags(e->value, movflags);
        if (!rest)
            return AVERROR(ENOMEM);
        /* A NULL value deletes the entry, so FFmpeg does not see an empty movflags. The dictionary
           keeps its own copy, which is why rest can be freed. */
        av_dict_set(options, "movflags", rest[0] ? rest : NULL, 0);
        free(rest);
    }
    return 0;
}

int ffext_write_header(AVFormatContext *s, AVDictionary **options)
{
    MuxExtras *e, **slot;
    int calculate = 0, movflags = 0, ret;

    if (!s)
        return AVERROR(EINVAL);
    ret = take_extras(options, &calculate, &movflags);
    if (ret < 0)
        return ret;

    /* Drops a record left from an earlier use of this address, even if the header then fails, so
       old counters cannot leak into the new file. */
    ffext_forget_context(s);
    ret = avformat_write_header(s, options);
    if (ret < 0)
        return ret;

    e = calloc(1, sizeof(*e));
    if (!e)
        return AVERROR(ENOMEM);
    e->ctx = s;
    e->calculate_size = calculate;
    e->movflags = movflags;
    e->header_bytes = s->pb ? avio_tell(s->pb) : 0;
    choose_estimate(e, s);
    pthread_mutex_lock(&extras_lock);
    /* The old record is gone, so this is normally the tail link and the new record is appended. */
    slot = find_slot(s);
    e->next = *slot;
    *slot = e;
    pthread_mutex_unlock(&extras_lock);
    return ret;
}

static void count_packet(AVFormatContext *s, int size)
{
    MuxExtras *e;

    pthread_mutex_lock(&extras_lock);
    e = *find_slot(s);
    /* A context whose header did not go through ffext_write_header has no record and is not
       counted. */
    if (e) {
        e->payload_bytes += size;
        e->packets++;
        e->overhead_bytes += e->packet_overhead(size);
    }
    pthread_mutex_unlock(&extras_lock);
}

int ffext_write_frame(AVFormatContext *s, AVPacket *pkt)
{
    int size = pkt ? pkt->size : 0;
    int ret = av_write_frame(s, pkt);
    if (ret >= 0 && pkt)
        count_packet(s, size);
    return ret;
}

int ffext_interleaved_write_frame(AVFormatContext *s, AVPacket *pkt)
{
    /* the packet is taken over and blanked by FFmpeg: note its size first */
    int size = pkt ? pkt->size : 0;
    int ret = av_interleaved_write_frame(s, pkt);
    if (ret >= 0 && pkt)
        count_packet(s, size);
    return ret;
}

int64_t ffext_expected_file_size(const AVFormatContext *s)
{
    int64_t size = 0;
    MuxExtras *e;

    if (!s)
        return 0;
    pthread_mutex_lock(&extras_lock);
    e = *find_slot(s);
    if (e && e->calculate_size) {
        int64_t counted = e->header_bytes + e->payload_bytes + e->overhead_bytes;
        int64_t written = s->pb ? avio_tell(s->pb) : 0;
        /* Takes the larger of the model and the real position: the muxer may still hold packets
           back, or may have written more than was counted. */
        size = FFMAX(counted, written) + e->trailer_bytes;
        if (e->index_entry) {
            /* With 7016 bytes counted and 7096 written, the 80 extra bytes pass for 10 empty
               chunks of 8; with 2 packets that adds 12 * 16 = 192 index bytes. */
            int64_t empty_chunks = FFMAX(written - counted, 0) / 8;
            size += (e->packets + empty_chunks) * e->index_entry;
        }
    }
    pthread_mutex_unlock(&extras_lock);
    return size > 0 ? size : 0;
}

int ffext_movflags_extras(const AVFormatContext *s)
{
    int flags = 0;
    MuxExtras *e;

    /* An unknown context, NULL included, reports no flags. */
    pthread_mutex_lock(&extras_lock);
    e = *find_slot(s);
    if (e)
        flags = e->movflags;
    pthread_mutex_unlock(&extras_lock);
    return flags;
}

void ffext_forget_context(const AVFormatContext *s)
{
    MuxExtras **slot, *e;

    pthread_mutex_lock(&extras_lock);
    slot = find_slot(s);
    e = *slot;
    if (e)
        *slot = e->next;
    /* Once unlinked the record is out of reach of other threads, so it can be freed outside the
       lock; free accepts the NULL of a miss. */
    pthread_mutex_unlock(&extras_lock);
    free(e);
}

void ffext_free_context(AVFormatContext *s)
{
    if (!s)
        return;
    /* Must come before the free: a later context could get the same address and find this record. */
    ffext_forget_context(s);
    avformat_free_context(s);
}
