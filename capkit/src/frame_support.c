/* Changes made to a delivered frame in place: its format (the few YUY2
 * conversions that fit the frame's own buffer) and its row order. */
#include <string.h>

#include "capkit_backend.h"
#include "kslcom.h"

/* Tells compressed from plain formats, converts plain YUY2 frames within their own buffer and
   turns images upside down by swapping rows. The conversions work in place because no target needs
   more bytes per pixel than the two of YUY2. Formats are compared by their code bits, while the
   bottom-up flag is looked at separately to choose a flipping routine. A refused conversion
   returns false and leaves the frame as it was. */
bool capkit_format_is_compressed(uint32_t format)
{
    uint32_t code = format & KSLCOM_FORMAT_CODE_MASK;
    return code == KSLCOM_COMPRESSED_RGB24 || code == KSLCOM_COMPRESSED_YUY2 ||
           code == KSLCOM_COMPRESSED_BGR24 || code == KSLCOM_COMPRESSED_2VUY;
}

/* The crop size of a YUY2 frame, when the frame holds that many bytes. */
static bool yuy2_rows(const CapkitFrame *frame, int *width, int *height)
{
    int32_t w = frame->crop.width, h = frame->crop.height;
    if (w <= 0 || h <= 0)
        return false;
    /* Multiplied in 64 bits, so large sides cannot wrap and pass the test. A 640 x 480 crop needs
       614400 bytes. */
    uint64_t bytes = (uint64_t)w * (uint64_t)h * 2u;
    if (bytes > frame->length)
        return false;
    *width = w;
    *height = h;
    return true;
}

bool capkit_frame_convert_in_place(CapkitFrame *frame, uint32_t format)
{
    if (!frame)
        return false;
    uint32_t want = format & KSLCOM_FORMAT_CODE_MASK, have = frame->format & KSLCOM_FORMAT_CODE_MASK;
    if (want == have)
        return true;
    if (capkit_format_is_compressed(want) || capkit_format_is_compressed(have) || have != KSLCOM_YUY2 ||
        !frame->data)
        return false;
    bool flip = ((format ^ frame->format) & KSLCOM_BOTTOM_UP) != 0;
    int w, h;
    switch (want) {
    case KSLCOM_RGB4:
        kslcom_convertYUY2toRGB4(frame->data, frame->data, frame->length);
        /* Two bytes a pixel shrink to half a byte: 614400 bytes become 153600. */
        frame->length /= 4;
        break;
    case KSLCOM_RGB8:
        kslcom_convertYUY2toRGB8(frame->data, frame->data, frame->length);
        frame->length /= 2;
        break;
    case KSLCOM_RGB16:
        /* Without a flip the byte count is enough. Flipping has to know where rows begin, so it
           needs a valid crop size that the buffer really holds. The length stays, as both formats
           use 16 bits a pixel. */
        if (!flip)
            kslcom_convertYUY2toRGB16(frame->data, frame->data, frame->length);
        else if (yuy2_rows(frame, &w, &h))
            kslcom_flipYUY2toRGB16(frame->data, frame->data, w, h);
        else
            return false;
        break;
    case KSLCOM_2VUY:
        kslcom_convertYUY2to2VUY(frame->data, frame->data, frame->length);
        break;
    case KSLCOM_BGR16:
        if (!flip)
            kslcom_convertYUY2toBGR16(frame->data, frame->data, frame->length);
        else if (yuy2_rows(frame, &w, &h))
            kslcom_flipYUY2toBGR16(frame->data, frame->data, w, h);
        else
            return false;
        break;
    default:
        return false;
    }
    /* Only the code bits change here; file_grab_frame then stores the full requested format. */
    frame->format = (frame->format & ~KSLCOM_FORMAT_CODE_MASK) | want;
    return true;
}

/* Swaps rows from the outside in. With 5 rows, 0 trades with 4 and 1 with 3, while row 2 stays.
   The stride is expected to be a multiple of 4, as whole 32-bit words are exchanged. */
void capkit_flip_rows(void *image, uint32_t stride, uint32_t rows)
{
    if (!image || rows < 2)
        return;
    uint8_t *base = image;
    size_t words = stride / 4;
    for (uint32_t i = 0; i < rows / 2; i++) {
        uint8_t *a = base + (size_t)i * stride, *b = base + (size_t)(rows - 1 - i) * stride;
        for (size_t k = 0; k < words; k++) {
            uint32_t t;
            /* memcpy instead of a pointer cast, so the image needs no 4-byte alignment. */
            memcpy(&t, a + 4 * k, 4);
            memcpy(a + 4 * k, b + 4 * k, 4);
            memcpy(b + 4 * k, &t, 4);
        }
    }
}
