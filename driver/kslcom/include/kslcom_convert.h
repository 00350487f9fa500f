/* kslcom pixel converters, one per (source, target) pair.
 * Packed form (dst, src, size): size counts source bytes, whole source units
 * only; src absent means in place unless the converter says "separate".
 * Image form (dst, src, width, height): separate source; planar images hold
 * their planes back to back, chroma planes (width/2) x (height/2). */
#ifndef KSLCOM_CONVERT_H
#define KSLCOM_CONVERT_H

#include "kslcom.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Palettes as 0x00BBGGRR. */
extern const uint32_t kslpal_4bpp[16];
/* Indexed by a whole source byte, hence 256 entries. The expansion writes bits 16-23 first, so an
   entry lands in memory as blue, green, red. */
extern const uint32_t kslpal_8bpp[256];
/* 5- and 6-bit channel values widened to 8 bits. */
extern const uint8_t kslcom_EXPAND5[32];
/* Used for the green field of a 16-bit pixel, which is masked to 6 bits first, so the index stays
   within 0-63. */
extern const uint8_t kslcom_EXPAND6[64];

/* Packed RGB among themselves. */
void kslcom_convertRGB4toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size);
/* One source byte becomes three, so dst needs 3 * size bytes, in place as well. */
void kslcom_convertRGB8toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Source words are read low byte first with red in the top five bits. dst needs 3 * (size / 2)
   bytes; an odd last byte is ignored. */
void kslcom_convertRGB16toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertBGR16toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Swaps the outer bytes of each pixel, so it is its own inverse and equally turns BGR24 into
   RGB24. */
void kslcom_convertRGB24toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertRGB24toRGB16(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertBGR24toRGB16(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertRGB24toBGR16(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertBGR24toBGR16(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Stores the low byte first on any host, while the forms without LE leave the byte order to
   ksl_put16ne. */
void kslcom_convertRGB24toRGB16LE(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertRGB24toBGR16LE(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Memory order is alpha, red, green, blue with alpha set to 255. Three bytes grow to four, so an
   in-place buffer needs room for size / 3 * 4 bytes. */
void kslcom_convertRGB24toARGB32(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertBGR24toARGB32(uint8_t *dst, const uint8_t *src, uint32_t size);
/* The alpha byte is dropped, not blended into the colours. */
void kslcom_convertARGB32toRGB24(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertARGB32toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertRGB24toRGB8(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertBGR24toRGB8(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Two pixels share a byte, so the source unit is 6 bytes; with an odd pixel count the last pixel
   is not written. */
void kslcom_convertRGB24toRGB4(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertBGR24toRGB4(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Rows padded to a multiple of 4 bytes in the destination. */
void kslcom_convertBGR24toBGR24(uint8_t *dst, const uint8_t *src, int width, int height);
/* Swaps the two bytes of each 16-bit half, so a second call restores YUY2. */
void kslcom_convertYUY2to2VUY(uint8_t *dst, const uint8_t *src, uint32_t size);

/* RGB to YUV. */
void kslcom_convertRGB24toYUY2(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Each pair of pixels shares the chroma of its first pixel; 6 source bytes give 4, and a single
   pixel left at the end is ignored. */
void kslcom_convertRGB24to2VUY(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertBGR24toYUY2(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertBGR24to2VUY(uint8_t *dst, const uint8_t *src, uint32_t size);
/* 8 source bytes give 4; the alpha byte has no influence on the result. */
void kslcom_convertARGB32toYUY2(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertARGB32to2VUY(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Output is as long as the input, since both formats take 16 bits per pixel. */
void kslcom_convertBGR16toYUY2(uint8_t *dst, const uint8_t *src, uint32_t size);
/* red_pos and blue_pos are byte offsets inside the 3-byte pixel, 0 and 2 in either order; green is
   read from offset 1. */
void kslcom_convertRGB888toY8(uint8_t *dst, const uint8_t *src, uint32_t size, int red_pos, int blue_pos);
void kslcom_convertRGB24toY8(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertBGR24toY8(uint8_t *dst, const uint8_t *src, uint32_t size);
/* dst must hold width * height + 2 * (width/2) * (height/2) bytes. A 5 x 3 image needs 15 + 2 * 2
   = 19. A nonzero bottom_up reads the source rows from last to first. */
void kslcom_convertRGB888toI420(uint8_t *dst, const uint8_t *src, int width, int height,
                                int red_pos, int blue_pos, int bottom_up);
/* Same sizes as the I420 form, but the V plane comes before the U plane. */
void kslcom_convertRGB888toYV12(uint8_t *dst, const uint8_t *src, int width, int height,
                                int red_pos, int blue_pos, int bottom_up);
/* After the luma comes one plane of alternating U and V bytes, with the same total size as I420. */
void kslcom_convertRGB888toNV12(uint8_t *dst, const uint8_t *src, int width, int height,
                                int red_pos, int blue_pos, int bottom_up);
void kslcom_convertRGB24toI420(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertRGB24toYV12(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertRGB24toNV12(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertBGR24toI420(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertBGR24toYV12(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertBGR24toNV12(uint8_t *dst, const uint8_t *src, int width, int height);
/* Sources stored bottom-up; the planes come out top-down. */
void kslcom_flipRGB24toI420(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_flipRGB24toYV12(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_flipRGB24toNV12(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_flipBGR24toI420(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_flipBGR24toYV12(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_flipBGR24toNV12(uint8_t *dst, const uint8_t *src, int width, int height);

/* YUV to RGB. The two BGR24 targets need a separate source. */
void kslcom_convertYUY2toBGR24(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertYUY2toBGR16(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertYUY2toRGB16(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Two pixels come in as 4 bytes and leave as 2, so the output is half of size. */
void kslcom_convertYUY2toRGB8(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convertYUY2toRGB4(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convert2VUYtoBGR24(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convert2VUYtoBGR16(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convert2VUYtoRGB16(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convert2VUYtoRGB8(uint8_t *dst, const uint8_t *src, uint32_t size);
void kslcom_convert2VUYtoRGB4(uint8_t *dst, const uint8_t *src, uint32_t size);
/* Row order reversed; src absent converts in place. */
void kslcom_flipYUY2toRGB16(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_flipYUY2toBGR16(uint8_t *dst, const uint8_t *src, int width, int height);
/* Takes the chroma planes as separate pointers, so one routine can serve either plane order. No
   sizes are passed: the planes must match width and height. */
void kslcom_convert_planar_to_bgr24(uint8_t *dst, const uint8_t *luma, const uint8_t *u,
                                    const uint8_t *v, int width, int height);
void kslcom_convertI420toBGR24(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertYV12toBGR24(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertI420toRGB24(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertNV12toBGR24(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertNV12toRGB16(uint8_t *dst, const uint8_t *src, int width, int height);
void kslcom_convertNV12toRGB8(uint8_t *dst, const uint8_t *src, int width, int height);
/* Separate source; each luma byte becomes a grey pixel. */
void kslcom_convertY8toRGB24(uint8_t *dst, const uint8_t *src, uint32_t size);

/* YUV among themselves. */
void kslcom_convertYUY2toPlanar_0(uint8_t *luma, uint8_t *u, uint8_t *v, const uint8_t *src,
                                  int width, int height);
/* Averages the chroma of both lines in a pair, where the _0 form takes the first line's chroma
   alone. */
void kslcom_convertYUY2toPlanar_1(uint8_t *luma, uint8_t *u, uint8_t *v, const uint8_t *src,
                                  int width, int height);
/* A chroma_average above zero averages the chroma of each line pair; zero or a negative value
   keeps the first line's. */
void kslcom_convertYUY2toI420(uint8_t *dst, const uint8_t *src, int width, int height, int chroma_average);
void kslcom_convertYUY2toYV12(uint8_t *dst, const uint8_t *src, int width, int height, int chroma_average);
void kslcom_convertYUY2toNV12(uint8_t *dst, const uint8_t *src, int width, int height, int chroma_average);

#ifdef __cplusplus
}
#endif

#endif /* KSLCOM_CONVERT_H */
