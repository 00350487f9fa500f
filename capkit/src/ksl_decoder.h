/* KslDecoder: the compressed frame stream of network grabbers and recorded
 * files. A frame is a 64-byte little-endian header and a payload of packets
 * carrying byte deltas against the previous image (run-length coded per
 * colour component) or raw pixels; the decoder keeps the previous image and
 * turns each frame into an image of the stream's natural format or a
 * compatible one. */
#ifndef KSL_DECODER_H
#define KSL_DECODER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kestrel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KSL_HEADER_SIZE 64
#define KSL_HEADER_MARK 0x100u
/* Payload bytes of every packet but the last of a frame. */
#define KSL_PACKET_DATA 1024
#define KSL_PACKET_HEAD 4

/* Word offsets of the header (32-bit little-endian words). */
enum {
    KSL_WORD_MARK = 0,
    KSL_WORD_REGION = 1, /* x, y, width, height */
    KSL_WORD_MODE = 5,   /* width, height, rate */
    KSL_WORD_FLAGS = 8,
    KSL_WORD_FORMAT = 9,
    KSL_WORD_PAYLOAD = 10
};
#define KSL_VALUE48_OFFSET 48

/* Header flags. */
#define KSL_FLAG_SWEEPS 0x03u
#define KSL_FLAG_INTERLACED 0x04u
#define KSL_FLAG_KEY 0x10u
#define KSL_FLAG_BIT5 0x20u

/* Packet ids: 0 to 2 deltas of one colour component, raw pixels, end. */
#define KSL_PACKET_RAW 3
#define KSL_PACKET_END 13

/* Results: a protocol error, and the end packet (inside a pass only). */
#define KSL_ERROR (-71)
#define KSL_END_OF_PASS (-63)

/* A decoded image this large or larger is refused: no capture produces one,
 * and a damaged or hostile header must not size an allocation. */
#define KSL_IMAGE_MAX (1u << 28)

typedef struct KslDecoder KslDecoder;

KslDecoder *ksl_decoder_create(void);
void ksl_decoder_destroy(KslDecoder *d);

int ksl_decoder_header_size(void);
/* 64 when word 0 of the 64 bytes is the mark, else 0. */
int ksl_decoder_check_header(const void *bytes);

/* Header accessors: each copies the frame's 64 header bytes first. */
uint32_t ksl_decoder_payload_format(KslDecoder *d, const void *frame);
/* The format a stream decodes to by itself; 0 for codes that are not compressed. */
uint32_t ksl_decoder_natural_output(uint32_t format);
uint32_t ksl_decoder_payload_length(KslDecoder *d, const void *frame);
void ksl_decoder_region(KslDecoder *d, const void *frame, CapkitRect *region);
/* Fills mode and returns its rate. */
int32_t ksl_decoder_mode(KslDecoder *d, const void *frame, CapkitMode *mode);
bool ksl_decoder_is_key_frame(KslDecoder *d, const void *frame);
bool ksl_decoder_flag5(KslDecoder *d, const void *frame);
uint64_t ksl_decoder_value48(KslDecoder *d, const void *frame);
/* Bytes of the decoded image in the chosen output (the natural one when
 * none is set); 0 when it has no size or exceeds 32 bits. */
uint32_t ksl_decoder_output_size(KslDecoder *d, const void *frame);

/* True, and the code stored, when this frame's stream can decode to it. */
bool ksl_decoder_set_output_format(KslDecoder *d, const void *frame, uint32_t format);
bool ksl_decoder_can_output(uint32_t stream_format, uint32_t format);
/* Forgets the stored output format: frames decode to their natural one. */
void ksl_decoder_use_natural_output(KslDecoder *d);

/* Bytes of the frame used (64 + payload length, at most length); 0 when the
 * frame is shorter than its header, the image does not fit output, is too
 * large or memory is short; KSL_ERROR for a malformed payload. */
int64_t ksl_decoder_decode(KslDecoder *d, const void *frame, size_t length, void *output,
                           size_t output_length);
/* As decode, from a copy of base instead of the previous image, raw data only. */
int64_t ksl_decoder_decode_onto(KslDecoder *d, const void *frame, size_t length, const void *base,
                                size_t base_length, void *output, size_t output_length);

#ifdef __cplusplus
}
#endif

#endif /* KSL_DECODER_H */
