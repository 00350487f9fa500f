// Rectangle fills, overlay composition and chroma keying on pictures, and
// the drawing contexts of the filter library's drawing functions.
#pragma once

#include <mmffmpeg/color.h>
#include <mmffmpeg/geometry.h>
#include <mmffmpeg/picture.h>

#include <ffext.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace mmffmpeg {

// Every operation that writes throws std::runtime_error before touching the
// picture when it cannot do the whole job; all stay inside the picture.
struct DrawUtils {
    // Writes every sample the (clipped) rectangle touches; the colour's alpha
    // goes to an alpha plane or byte, it is not blended.
    static void fillRectangle(Picture& picture, rect_t rectangle, Color color);
    static void fillRectangle(Picture& picture, Color color);
    // ARGB over ARGB, RGBA over RGBA, YUVA420P blended or YUV420P copied onto
    // YUV420P, the overlay's top-left corner at `position`.
    static void compose(Picture& destination, const Picture& overlay, point_t position);
};

struct ImageUtils {
    // The picture must be editable and YUVA420P; only its alpha plane changes.
    static void chromaKeyingInPlace(Picture& picture, const Color& key, float similarity,
                                    float blend);
    // A keyed YUVA420P copy; the input is never changed.
    static Picture chromaKeying(const Picture& picture, const Color& key, float similarity,
                                float blend);
};

// Throws std::runtime_error "Drawing is not supported for <format>".
FFDrawContext initDrawContext(AVPixelFormat format, bool fullRange);
FFDrawColor initDrawColor(FFDrawContext& context, Color color);

} // namespace mmffmpeg
