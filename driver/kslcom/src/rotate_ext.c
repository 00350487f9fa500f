/* Rotations on the SDK's grabbed-frame records. */
#include "capkit_frame.h"
#include "kslcom_priv.h"

/* The frame's image: the crop size when it has one, else the mode's. */
static void frame_image(const struct CapkitFrame *f, kslcom_image *img)
{
    img->data = f->data;
    img->size = f->size;
    img->format = f->format;
    if (f->crop.width != 0 && f->crop.height != 0) {
        img->width = f->crop.width;
        img->height = f->crop.height;
    } else {
        img->width = f->mode.width;
        img->height = f->mode.height;
    }
}

/* The result's geometry goes into the crop, which frame_image prefers over the mode, so the next
   rotation of the same frame starts from the new shape. The mode, data and size stay as they were. */
static void frame_store(struct CapkitFrame *f, const kslcom_image *img)
{
    f->format = img->format;
    f->crop.width = img->width;
    f->crop.height = img->height;
}

int kslcom_rotate90_ext(struct CapkitFrame *dst, const struct CapkitFrame *src, int clockwise)
{
    kslcom_image in, out;

    if (!dst || !src)
        return 0;
    frame_image(src, &in);
    /* The buffer and its capacity come from dst, the format from src; dst's own geometry is not
       consulted. Its header changes only once kslcom_rotate90 has succeeded. */
    out.data = dst->data;
    out.size = dst->size;
    out.width = 0;
    out.height = 0;
    out.format = src->format;
    if (!kslcom_rotate90(&out, &in, clockwise))
        return 0;
    frame_store(dst, &out);
    return 1;
}

int kslcom_rotate180_ext(struct CapkitFrame *frame)
{
    kslcom_image img;

    if (!frame)
        return 0;
    frame_image(frame, &img);
    if (!kslcom_rotate180(&img))
        return 0;
    frame_store(frame, &img);
    return 1;
}

/* The scratch may be NULL for square frames; other shapes need one. On failure the frame's header
   is left alone. */
int kslcom_rotate90ip_ext(kslcom_rotate90ip_scratch *scratch, struct CapkitFrame *frame, int clockwise)
{
    kslcom_image img;

    if (!frame)
        return 0;
    frame_image(frame, &img);
    if (!kslcom_rotate90ip(scratch, &img, clockwise))
        return 0;
    frame_store(frame, &img);
    return 1;
}
