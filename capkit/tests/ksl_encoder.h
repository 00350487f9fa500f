/* A writer of the compressed frame stream, for netgrabber_peer and the
 * decoder's tests: key frames of raw pixels, delta frames of run-length
 * coded byte differences per colour component, and mixed ones, from images
 * in the stream's natural format. Written from the stream's format alone,
 * so the SDK's decoder is checked against a second reading of it. */
#ifndef KSL_ENCODER_H
#define KSL_ENCODER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kestrel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KslEncoder KslEncoder;

enum {
    KSL_ENCODE_KEY,   /* raw pixels only */
    KSL_ENCODE_DELTA, /* differences to the previous frame only */
    KSL_ENCODE_MIXED  /* raw pixels of the first block, then differences */
};

/* stream_format: one of the four compressed codes; sweeps 1 or 2. */
KslEncoder *ksl_encoder_create(uint32_t stream_format, int sweeps, bool interlaced);
void ksl_encoder_destroy(KslEncoder *e);

/* The natural format of the encoder's stream (what image holds). */
uint32_t ksl_encoder_natural_format(const KslEncoder *e);

/* Encodes image (width x height in the natural format) as one frame: the
 * 64-byte header and the payload, in an allocation of *size bytes (free()).
 * region_x and region_y place the image in mode. end_packet: close the
 * payload with an end packet, else leave its last packet short. A new size
 * makes the frame a key frame. Null when memory is short. */
uint8_t *ksl_encoder_frame(KslEncoder *e, const uint8_t *image, int width, int height, int region_x,
                           int region_y, const CapkitMode *mode, int kind, bool end_packet, uint64_t value,
                           size_t *size);

#ifdef __cplusplus
}
#endif

#endif /* KSL_ENCODER_H */
