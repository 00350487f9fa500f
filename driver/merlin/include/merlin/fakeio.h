/* The synthetic image source of a card whose FPGA must be upgraded first:
 * a board io ("FakeIO") in front of the real one that serves every image
 * read from a stored placeholder picture, and a front end ("FakeADC") that
 * reports the picture's size as a digital input's timings. */
#ifndef MERLIN_FAKEIO_H
#define MERLIN_FAKEIO_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct grab_io;
struct adc;
struct adc_io;

/* A stored picture: compression 0 is none, else a decompressor kind. */
struct fake_image {
    const u8 *data;
    u32 stored_size;
    u32 compression;
    u32 format;
    u32 width;
    u32 height;
};

struct fake_adc_size {
    u32 width;
    u32 height;
};

#define FAKE_IMAGE_FRAME_MS 40

/* Takes the real io over; NULL (the real io left alone) on failure. */
struct grab_io *fake_image_io_create(struct grab_io *real, const struct fake_image *picture);
/* The real io again when io is a FakeIO (which goes), else io. */
struct grab_io *fake_image_io_restore(struct grab_io *io);
int fake_image_io_is(const struct grab_io *io);

/* Takes the real front end over (NULL: none); NULL on failure, the real
 * front end then still the caller's. */
struct adc *fake_adc_create(struct adc *real, const struct fake_adc_size *size);
int fake_adc_get_timings(struct adc_io *io, void *out, u32 size);

/* The placeholder picture the module carries (640 x 480 BGR24, zlib). */
extern const struct fake_image gen2_fake_image;

#ifdef __cplusplus
}
#endif

#endif
