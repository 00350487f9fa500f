/* Layout of the "rawpacket" byte stream, shared by its muxer and demuxer.
 *
 * All integers little-endian.
 * file header:  "MVRAWPKT" | u32 version | u32 stream count | i64 start_time_realtime
 * per stream:   u32 record size | record (see rawpacket_write_stream)
 * per packet:   u32 "RPKT" | u32 stream index | u32 flags | u32 size
 *               | i64 pts | i64 dts | i64 duration | payload
 * Timestamps are in the stream's own time base; AV_NOPTS_VALUE passes through.
 */
#ifndef FFEXT_RAWPACKET_H
#define FFEXT_RAWPACKET_H

#include <libavformat/avformat.h>

#define RAWPACKET_MAGIC "MVRAWPKT"
#define RAWPACKET_MAGIC_SIZE 8
#define RAWPACKET_VERSION 1
#define RAWPACKET_SYNC MKTAG('R', 'P', 'K', 'T')

#define RAWPACKET_MAX_STREAMS 64
#define RAWPACKET_MAX_RECORD (1 << 20)
#define RAWPACKET_MAX_EXTRADATA (1 << 20)
#define RAWPACKET_MAX_PACKET (64 << 20)
#define RAWPACKET_MAX_NAME 64

#define RAWPACKET_FLAG_KEY     0x1
#define RAWPACKET_FLAG_CORRUPT 0x2
#define RAWPACKET_FLAG_DISCARD 0x4

/* Media types on the wire, independent of FFmpeg's numbering. */
enum rawpacket_media {
    RAWPACKET_MEDIA_UNKNOWN = -1,
    RAWPACKET_MEDIA_VIDEO = 0,
    RAWPACKET_MEDIA_AUDIO = 1,
    RAWPACKET_MEDIA_DATA = 2,
    RAWPACKET_MEDIA_SUBTITLE = 3,
    RAWPACKET_MEDIA_ATTACHMENT = 4,
};

/* Codec name on the wire for the preview audio track code. */
#define RAWPACKET_AUDIO_CODEC_NAME "rawpacket_audio"

#define RAWPACKET_PACKET_HEADER_SIZE 40

extern const AVOutputFormat ff_rawpacket_muxer_format;
extern const AVInputFormat ff_rawpacket_demuxer_format;

#endif
