/* The pictures netgrabber_peer streams and the tests expect: frame k of a
 * width x height source in a stream's natural format (YUY2, 2VUY, RGB24 or
 * BGR24), a static gradient with a box that moves and brightens from frame
 * to frame and one row that flips, so consecutive frames differ in runs and
 * in scattered bytes alike. */
#ifndef FRAME_PATTERN_H
#define FRAME_PATTERN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of one natural image; 0 for a format that is not a stream's. */
size_t frame_pattern_size(uint32_t natural_format, int width, int height);
/* Fills image (frame_pattern_size bytes). */
void frame_pattern_fill(uint8_t *image, uint32_t natural_format, int width, int height, uint32_t frame);

#ifdef __cplusplus
}
#endif

#endif /* FRAME_PATTERN_H */
