/*
 * The appliance's additions to FFmpeg: the "rawpacket" container, the muxer
 * extras of the recorder, rate and bitrate counters, stream statistics,
 * audio levels and the drawing functions of the filter library.
 */
#ifndef FFEXT_H
#define FFEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>

/* ---------------------------------------------------------------------- */
/* "rawpacket" container                                                  */

#define FFEXT_RAWPACKET_NAME "rawpacket"

/* Track code of the preview audio; no FFmpeg release has this codec id. */
#define FFEXT_CODEC_ID_RAWPACKET_AUDIO ((enum AVCodecID)0x21002)

const AVOutputFormat *ff_rawpacket_muxer(void);
const AVInputFormat *ff_rawpacket_demuxer(void);

/* av_find_input_format() that also knows "rawpacket". */
const AVInputFormat *ffext_find_input_format(const char *short_name);
/* av_guess_format() by name that also knows "rawpacket". */
const AVOutputFormat *ffext_find_output_format(const char *short_name);

/*
 * avformat_open_input() with the same contract. With fmt NULL the input is
 * checked for the rawpacket signature first, then FFmpeg probes as usual.
 */
int ffext_open_input(AVFormatContext **ps, const char *url,
                     const AVInputFormat *fmt, AVDictionary **options);

/* avformat_alloc_output_context2() that also knows "rawpacket". */
int ffext_alloc_output_context2(AVFormatContext **ctx, const AVOutputFormat *oformat,
                                const char *format_name, const char *filename);

/* ---------------------------------------------------------------------- */
/* Muxer extras: movflags "+const_vrate", "+build_moov", "+duration_update" */
/* and the option "calculate_expected_file_size".                          */

/* avformat_write_header() that takes the extras out of *options first. */
int ffext_write_header(AVFormatContext *s, AVDictionary **options);
/* av_write_frame() / av_interleaved_write_frame() keeping the expected size current. */
int ffext_write_frame(AVFormatContext *s, AVPacket *pkt);
int ffext_interleaved_write_frame(AVFormatContext *s, AVPacket *pkt);
/* Expected size of the finished file in bytes; 0 while unknown. */
int64_t ffext_expected_file_size(const AVFormatContext *s);
/* Which movflags extras the header took: FFEXT_MOVFLAG_* bits. */
#define FFEXT_MOVFLAG_CONST_VRATE     0x1
#define FFEXT_MOVFLAG_BUILD_MOOV      0x2
#define FFEXT_MOVFLAG_DURATION_UPDATE 0x4
int ffext_movflags_extras(const AVFormatContext *s);
/* Drops the extras' state of s (also done by ffext_free_context). */
void ffext_forget_context(const AVFormatContext *s);
/* avformat_free_context() plus ffext_forget_context(). */
void ffext_free_context(AVFormatContext *s);

/* ---------------------------------------------------------------------- */
/* Frame-rate counter                                                     */

typedef struct AVRateCounter AVRateCounter;

/* A counter remembering the last `capacity` ticks; NULL on bad size or no memory. */
AVRateCounter *av_rate_counter_alloc(int capacity);
/* One event at `timestamp` (microseconds). */
void av_rate_counter_add_tick(AVRateCounter *counter, int64_t timestamp);
/* Events per second over the last `interval` microseconds of ticks; 0 when stalled. */
double av_rate_counter_get_interval(AVRateCounter *counter, int64_t interval);
void av_rate_counter_destroy(AVRateCounter *counter);

/* ---------------------------------------------------------------------- */
/* Bitrate of a packet stream                                             */

/* Zero-initialised means "nothing measured yet". */
typedef struct AVBitrateState {
    int64_t window_start; /* microseconds; 0 = not started */
    int64_t bytes;        /* bytes since window_start */
    int bitrate;          /* last figure, bits per second */
} AVBitrateState;

/* Accounts `size` bytes received at `now`; size 0 restarts the measurement. */
void av_fix_bitrate(AVBitrateState *state, int size, int64_t now);
/* Bits per second since the previous call (or the restart); starts a new window. */
int av_calculate_bitrate(AVBitrateState *state, int64_t now);

/* ---------------------------------------------------------------------- */
/* Stream transport statistics                                            */

typedef struct AVStreamStatistics {
    int64_t expected_packets;
    int64_t received_packets;
    int32_t jitter;
} AVStreamStatistics;

/*
 * Transport counters of one stream of an input. Leaves *stats untouched and
 * returns AVERROR(ENOSYS) when the demuxer does not expose them (see README).
 */
int av_get_stream_statistics(AVFormatContext *s, AVStreamStatistics *stats, int stream_index);

/* ---------------------------------------------------------------------- */
/* Audio levels                                                           */

#define AV_AUDIO_LEVEL_MAX_CHANNELS 8
/* Fourth argument of av_audio_level_calc: interleaved signed 16-bit samples. */
#define AV_AUDIO_LEVEL_S16 1
/* Level reported for silence and for channels that are not present. */
#define AV_AUDIO_LEVEL_FLOOR_DB (-100.0f)

/*
 * dBFS levels of `frames` frames of `channels` interleaved channels: levels[0..7]
 * RMS, levels[8..15] peak. Channels beyond the eighth are not measured.
 * Returns 0, or a negative AVERROR on bad arguments.
 */
int av_audio_level_calc(const int16_t *samples, int frames, int channels,
                        int format, float *levels);

/* ---------------------------------------------------------------------- */
/* Drawing functions of the filter library                                */

#define FFEXT_DRAW_MAX_PLANES 4

#define FF_DRAW_PROCESS_ALPHA 1
/* Our addition: drawing colours for full-range (JPEG) YUV. */
#define FF_DRAW_FULL_RANGE    0x10000

typedef struct FFDrawContext {
    const struct AVPixFmtDescriptor *desc;
    enum AVPixelFormat format;
    unsigned nb_planes;
    int pixelstep[FFEXT_DRAW_MAX_PLANES];
    uint8_t comp_mask[FFEXT_DRAW_MAX_PLANES];
    uint8_t hsub[FFEXT_DRAW_MAX_PLANES];
    uint8_t vsub[FFEXT_DRAW_MAX_PLANES];
    uint8_t hsub_max;
    uint8_t vsub_max;
    int full_range;
    unsigned flags;
} FFDrawContext;

typedef struct FFDrawColor {
    uint8_t rgba[4];
    union {
        uint32_t u32[4];
        uint16_t u16[8];
        uint8_t u8[16];
    } comp[FFEXT_DRAW_MAX_PLANES];
} FFDrawColor;

/* 0, or a negative AVERROR for formats that cannot be drawn on or unknown flags. */
int ff_draw_init(FFDrawContext *draw, enum AVPixelFormat format, unsigned flags);
void ff_draw_color(FFDrawContext *draw, FFDrawColor *color, const uint8_t rgba[4]);
void ff_fill_rectangle(FFDrawContext *draw, FFDrawColor *color,
                       uint8_t *dst[], int dst_linesize[],
                       int dst_x, int dst_y, int w, int h);
void ff_copy_rectangle2(FFDrawContext *draw,
                        uint8_t *dst[], int dst_linesize[],
                        uint8_t *src[], int src_linesize[],
                        int dst_x, int dst_y, int src_x, int src_y, int w, int h);
/*
 * Blends `color` through a mask of 2^l2depth bits per pixel (0..3) placed at
 * (x0, y0); endianness 0 takes the most significant bits first. Clipped to
 * dst_w x dst_h.
 */
void ff_blend_mask(FFDrawContext *draw, FFDrawColor *color,
                   uint8_t *dst[], int dst_linesize[], int dst_w, int dst_h,
                   const uint8_t *mask, int mask_linesize, int mask_w, int mask_h,
                   int l2depth, unsigned endianness, int x0, int y0);

#ifdef __cplusplus
}
#endif

#endif /* FFEXT_H */
