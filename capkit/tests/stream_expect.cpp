/*
 * Computes reference images for checking decoded frames. carried() puts a source image into field
 * order, and expected() converts such an image to an output format while its rows are still in
 * that order. Weaving the rows back comes last, through weave_plane, so chroma is picked from the
 * carried rows and not from the final picture.
 */
#include "stream_expect.h"

#include <cstring>

#include "kslcom.h"

namespace {

// Works from a copy because rows written early would overwrite rows still to be read. With 5 rows,
// carried rows 0, 1, 2 go to 0, 2, 4 and rows 3, 4 go to 1, 3.
void weave_plane(uint8_t *plane, int rows, size_t row)
{
    int second = rows / 2, first = rows - second;
    std::vector<uint8_t> copy(plane, plane + size_t(rows) * row);
    for (int i = 0; i < first; i++)
        memcpy(plane + size_t(2 * i) * row, &copy[size_t(i) * row], row);
    for (int i = 0; i < second; i++)
        memcpy(plane + size_t(2 * i + 1) * row, &copy[size_t(first + i) * row], row);
}

} // namespace

Bytes carried(const Bytes &source, size_t row, int height, bool interlaced)
{
    if (!interlaced)
        return source;
    Bytes c(source.size());
    // The first field takes the extra row of an odd height: for 5 rows it holds 3, so source row 3
    // lands at 3 + 1 = 4.
    int first = height - height / 2;
    for (int y = 0; y < height; y++) {
        int to = y % 2 == 0 ? y / 2 : first + y / 2;
        memcpy(&c[size_t(to) * row], &source[size_t(y) * row], row);
    }
    return c;
}

// What the format's rules make of a carried natural image.
Bytes expected(uint32_t natural, uint32_t out, const Bytes &image, int w, int h, bool interlaced)
{
    size_t pixels = size_t(w) * size_t(h);
    bool yuy2 = natural == KSLCOM_YUY2;
    auto luma = [&](size_t p) { return image[2 * p + (yuy2 ? 0 : 1)]; };
    auto chroma = [&](size_t p) { return image[2 * p + (yuy2 ? 1 : 0)]; };
    Bytes e;
    switch (out) {
    case KSLCOM_YUY2:
    case KSLCOM_2VUY:
        e.resize(2 * pixels);
        for (size_t p = 0; p < pixels; p++) {
            e[2 * p + (out == KSLCOM_YUY2 ? 0 : 1)] = luma(p);
            e[2 * p + (out == KSLCOM_YUY2 ? 1 : 0)] = chroma(p);
        }
        break;
    case KSLCOM_Y8:
        for (size_t p = 0; p < pixels; p++)
            e.push_back(luma(p));
        break;
    case KSLCOM_I420:
    case KSLCOM_YV12: {
        for (size_t p = 0; p < pixels; p++)
            e.push_back(luma(p));
        Bytes u, v;
        for (int y = 0; y < h; y += 2) // chroma of the even rows
            for (int x = 0; x < w; x += 2) {
                // Even pixels carry U and odd pixels V, so each pair gives one sample of both.
                u.push_back(chroma(size_t(y) * size_t(w) + size_t(x)));
                v.push_back(chroma(size_t(y) * size_t(w) + size_t(x) + 1));
            }
        const Bytes &first = out == KSLCOM_I420 ? u : v, &second = out == KSLCOM_I420 ? v : u;
        e.insert(e.end(), first.begin(), first.end());
        e.insert(e.end(), second.begin(), second.end());
        if (interlaced) {
            // Each plane has its own row length, so they are woven separately, and the return
            // below skips the common weave. At 640x480 the chroma planes start at 307200 and
            // 384000.
            weave_plane(e.data(), h, size_t(w));
            weave_plane(e.data() + pixels, h / 2, size_t(w) / 2);
            weave_plane(e.data() + pixels + pixels / 4, h / 2, size_t(w) / 2);
        }
        return e;
    }
    case KSLCOM_ARGB32:
        for (size_t p = 0; p < pixels; p++) {
            const uint8_t *px = &image[3 * p];
            if (natural == KSLCOM_RGB24)
                e.insert(e.end(), {255, px[0], px[1], px[2]});
            else
                e.insert(e.end(), {255, px[2], px[1], px[0]});
        }
        break;
    default:
        e = image;
        break;
    }
    // The row length comes from the converted size: 2 * w bytes for YUY2, w for Y8.
    if (interlaced)
        weave_plane(e.data(), h, e.size() / size_t(h));
    return e;
}

