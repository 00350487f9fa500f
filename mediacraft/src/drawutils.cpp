/*
 * Draws into pictures in place: solid rectangles, overlays and chroma keying. Each operation first
 * insists on an editable picture, and fills and overlays that miss the picture entirely change
 * nothing. DrawUtils::compose accepts a few fixed format pairs and hands them to blend routines or
 * a plain copy. Picture::compose takes more overlay formats: it crops the overlay to the visible
 * part, converts it to its own format, then copies it or mixes it by its alpha.
 */
#include <mmffmpeg/drawutils.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <mmffmpeg/blend.h>
#include <mmffmpeg/scaler.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace mmffmpeg {

namespace {

// The part of `r` inside [0, width) x [0, height), computed in 64 bits so no
// position or size overflows; all zero when nothing is inside.
rect_t clipToPicture(rect_t r, rect_size_t size)
{
    if (r.width <= 0 || r.height <= 0)
        return rect_t();
    // With x = -10, width 30 and a picture 100 wide, x0 is 0 and x1 is 20, so 20 columns remain.
    const int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(r.x) + r.width, size.width);
    const int64_t y1 = std::min<int64_t>(int64_t(r.y) + r.height, size.height);
    if (x1 <= x0 || y1 <= y0)
        return rect_t();
    // The narrowing loses nothing, since both ends lie between 0 and the picture's size.
    return rect_t(int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0));
}

void copyLinesizes(const Picture& picture, int out[4])
{
    std::copy(picture.getLinesize(), picture.getLinesize() + 4, out);
}

// YUV420P onto YUV420P: a plain copy of the visible part.
void copyOverlay(Picture& destination, const Picture& overlay, rect_t area, point_t position)
{
    // Created once, read-only afterwards.
    static const FFDrawContext yuv420 = initDrawContext(AV_PIX_FMT_YUV420P, false);
    // The copy call wants a writable context, so it gets a local copy and the shared one stays
    // untouched.
    FFDrawContext context = yuv420;
    int dstLinesize[4], srcLinesize[4];
    copyLinesizes(destination, dstLinesize);
    copyLinesizes(overlay, srcLinesize);
    // The copy only reads the source; its interface is not const.
    uint8_t* source[4];
    for (int i = 0; i < 4; ++i)
        source[i] = const_cast<uint8_t*>(overlay.getPlanes()[i]);
    // The source offset is what clipping cut from the left and top: at position.x = -6, area.x is
    // 0 and reading starts at overlay column 6.
    ff_copy_rectangle2(&context, destination.getPlanes(), dstLinesize, source, srcLinesize, area.x,
                       area.y, area.x - position.x, area.y - position.y, area.width, area.height);
}

// Planar 8-bit 4:2:0 with exactly Y, U and V planes.
bool isPlanar420(AVPixelFormat format)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || desc->nb_components != 3 || desc->log2_chroma_w != 1 || desc->log2_chroma_h != 1)
        return false;
    if (desc->flags
        & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL
           | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))
        return false;
    // Each component needs a plane of its own. NV12 fails here, because its U and V are
    // interleaved in plane 1.
    for (int c = 0; c < 3; ++c)
        if (desc->comp[c].plane != c || desc->comp[c].depth != 8 || desc->comp[c].step != 1)
            return false;
    return true;
}

// Packed four bytes per pixel with alpha in the fourth byte.
bool isAlphaLast(AVPixelFormat format)
{
    return format == AV_PIX_FMT_RGBA || format == AV_PIX_FMT_BGRA;
}

// Plain integer division rounds towards zero; this rounds down for negative values too: -1 gives
// -1, -1024 gives -1 and -1025 gives -2.
inline int floorDiv1024(int v) { return v >= 0 ? v / 1024 : -((-v + 1023) / 1024); }

} // namespace

FFDrawContext initDrawContext(AVPixelFormat format, bool fullRange)
{
    FFDrawContext context;
    // With alpha processing on, a fill also writes the alpha of formats that have one.
    const unsigned flags = FF_DRAW_PROCESS_ALPHA | (fullRange ? FF_DRAW_FULL_RANGE : 0u);
    if (ff_draw_init(&context, format, flags) < 0) {
        const char* name = av_get_pix_fmt_name(format);
        throw std::runtime_error(std::string("Drawing is not supported for ")
                                 + (name ? name : "(pix fmt unknown)"));
    }
    return context;
}

FFDrawColor initDrawColor(FFDrawContext& context, Color color)
{
    // Components keep their low 8 bits and are not clamped, so 300 becomes 44.
    const uint8_t rgba[4] = {uint8_t(color.red & 0xFF), uint8_t(color.green & 0xFF),
                             uint8_t(color.blue & 0xFF), uint8_t(color.alpha & 0xFF)};
    FFDrawColor drawColor;
    ff_draw_color(&context, &drawColor, rgba);
    return drawColor;
}

// Overwrites the pixels and does not blend: a half-transparent colour is stored as it is, not
// mixed with what was there.
void DrawUtils::fillRectangle(Picture& picture, rect_t rectangle, Color color)
{
    if (!picture.editable())
        throw std::runtime_error("fillRectangle: Picture must be editable");
    const rect_t area = clipToPicture(rectangle, picture.size());
    if (area.width == 0 || area.height == 0)
        return;
    // The colour is converted for the context's pixel format and range, so the context has to
    // exist first.
    FFDrawContext context
        = initDrawContext(picture.format(), picture.colorRange() == AVCOL_RANGE_JPEG);
    FFDrawColor drawColor = initDrawColor(context, color);
    int linesize[4];
    copyLinesizes(picture, linesize);
    // Every sample the rectangle touches, odd edges included.
    ff_fill_rectangle(&context, &drawColor, picture.getPlanes(), linesize, area.x, area.y,
                      area.width, area.height);
}

void DrawUtils::fillRectangle(Picture& picture, Color color)
{
    fillRectangle(picture, rect_t(0, 0, picture.width(), picture.height()), color);
}

// Converts nothing: the destination's format decides which overlay formats are accepted, and other
// pairs throw. Clipping comes before that check, so an overlay wholly outside the picture returns
// quietly whatever its format.
void DrawUtils::compose(Picture& destination, const Picture& overlay, point_t position)
{
    if (!destination.editable())
        throw std::runtime_error("compose: Picture must be editable");
    if (overlay.empty())
        return;
    // The clipped area decides whether there is anything to do, and the plain copy uses it as its
    // bounds.
    const rect_t area = clipToPicture(rect_t(position, overlay.size()), destination.size());
    if (area.width == 0 || area.height == 0)
        return;

    // The blends clip themselves: the overlay goes whole, at its real position.
    uint8_t* const* dst = destination.getPlanes();
    const int* dstLinesize = destination.getLinesize();
    const uint8_t* const* src = overlay.getPlanes();
    const int* srcLinesize = overlay.getLinesize();
    const int dw = destination.width(), dh = destination.height(), ow = overlay.width(),
              oh = overlay.height();
    switch (destination.format()) {
    case AV_PIX_FMT_ARGB:
        if (overlay.format() != AV_PIX_FMT_ARGB)
            throw std::runtime_error("compose: Unsupported overlay pixel format for ARGB");
        blend_image_argb(dst, dstLinesize, dw, dh, src, srcLinesize, ow, oh, position.x,
                         position.y);
        break;
    case AV_PIX_FMT_RGBA:
        if (overlay.format() != AV_PIX_FMT_RGBA)
            throw std::runtime_error("compose: Unsupported overlay pixel format for RGBA");
        blend_image_rgba(dst, dstLinesize, dw, dh, src, srcLinesize, ow, oh, position.x,
                         position.y);
        break;
    case AV_PIX_FMT_YUV420P:
        // An overlay with an alpha plane is blended; one without replaces the pixels below it.
        if (overlay.format() == AV_PIX_FMT_YUVA420P)
            blend_image_yuva420(dst, dstLinesize, dw, dh, src, srcLinesize, ow, oh, position.x,
                                position.y);
        else if (overlay.format() == AV_PIX_FMT_YUV420P)
            copyOverlay(destination, overlay, area, position);
        else
            throw std::runtime_error("compose: Unsupported overlay pixel format for YUV420P");
        break;
    default:
        throw std::runtime_error("compose: Unsupported destination pixel format.");
    }
}

void ImageUtils::chromaKeyingInPlace(Picture& picture, const Color& key, float similarity,
                                     float blend)
{
    if (!picture.editable())
        throw std::runtime_error("chromaKeyingInPlace: Picture must be editable");
    if (picture.format() != AV_PIX_FMT_YUVA420P)
        throw std::runtime_error("chromaKeyingInPlace: Unsupported pixel format");
    // Full-range BT.601 chroma of the key in 10-bit fixed point.
    const int r = key.red & 0xFF, g = key.green & 0xFF, b = key.blue & 0xFF;
    // Pure green (0, 255, 0) gives U = floor(-85934 / 1024) + 128 = 44 and V = floor(-108884 /
    // 1024) + 128 = 21. The weights in each row add up to zero, so greys give 128. Adding 511 and
    // not 512 keeps pure blue in a byte: 512 * 255 + 511 = 131071 gives 127 + 128 = 255, where one
    // more would reach 256 and wrap to 0.
    const uint8_t chroma[2] = {uint8_t(floorDiv1024(-173 * r - 339 * g + 512 * b + 511) + 128),
                               uint8_t(floorDiv1024(512 * r - 429 * g - 83 * b + 511) + 128)};
    chromakey_yuva420p(picture.getPlanes(), picture.getLinesize(), picture.width(),
                       picture.height(), chroma, similarity, blend);
}

// Leaves the input's pixels alone and returns a YUVA420P picture, whatever format came in.
Picture ImageUtils::chromaKeying(const Picture& picture, const Color& key, float similarity,
                                 float blend)
{
    Scaler scaler;
    Picture keyed = scaler.convertToColorspace(picture, AV_PIX_FMT_YUVA420P, picture.colorRange());
    // An input that was already YUVA420P comes back sharing its pixels.
    keyed.makeEditable();
    chromaKeyingInPlace(keyed, key, similarity, blend);
    return keyed;
}

void Picture::fillWithRGBA(int r, int g, int b, int a)
{
    DrawUtils::fillRectangle(*this, Color(r, g, b, a));
}

void Picture::fillWithRGB(int r, int g, int b) { fillWithRGBA(r, g, b, 255); }

// Unlike DrawUtils::compose, this moves the overlay to an even position and converts formats.
// Without alpha the visible part is copied; with alpha it is mixed plane by plane, which needs a
// planar 4:2:0 destination.
void Picture::compose(const Picture& overlay, point_t position)
{
    if (!editable())
        throw std::runtime_error("compose: Picture must be editable");
    if (overlay.empty())
        return;
    // Clearing the lowest bit rounds down to an even position, for negative values too: 5 becomes
    // 4 and -3 becomes -4. Luma and chroma then start on the same sample, since one 4:2:0 chroma
    // sample covers two columns and two rows.
    const point_t at{position.x & ~1, position.y & ~1};
    const rect_t clipped = clipToPicture(rect_t(at, overlay.size()), size_);
    if (clipped.width == 0 || clipped.height == 0)
        return;
    // The overlay's part inside this picture, in its own coordinates.
    const rect_t visible(clipped.x - at.x, clipped.y - at.y, clipped.width, clipped.height);
    // With at.x = -4 and an overlay 10 wide, the visible part starts at overlay column 4 and is 6
    // wide.
    Picture part = overlay.crop(visible);
    const AVPixFmtDescriptor* overlayDesc = av_pix_fmt_desc_get(overlay.format());
    // The masks hold the position bits below one chroma step: 1 for a halved direction, 0 for full
    // resolution.
    const int alignW = overlayDesc ? (1 << overlayDesc->log2_chroma_w) - 1 : 0;
    const int alignH = overlayDesc ? (1 << overlayDesc->log2_chroma_h) - 1 : 0;
    // The origin is on the overlay's chroma grid, so its odd last column or
    // row stays in: crop() would round the size down.
    if ((visible.x & alignW) == 0 && (visible.y & alignH) == 0)
        part.size_ = visible.size();

    if (!overlay.hasAlpha()) {
        // bitblt gets a part that is already in this picture's format, so conversion has to come
        // before it.
        if (part.format() != format_) {
            Scaler scaler;
            part = scaler.convertToColorspace(part, format_, colorRange_);
            if (part.empty())
                throw std::runtime_error("compose: Unsupported overlay pixel format");
        }
        bitblt(part, clipped.position());
        return;
    }

    // The loop below writes one byte per sample into three separate planes, so other layouts are
    // refused before any pixel changes.
    if (!isPlanar420(format_))
        throw std::runtime_error("compose: Unsupported destination pixel format.");
    Scaler scaler;
    // Other formats with alpha are brought to RGBA for their alpha bytes.
    Picture alpha = isAlphaLast(part.format())
        ? part
        : scaler.convertToColorspace(part, AV_PIX_FMT_RGBA, part.colorRange());
    // Colour is taken from the same picture that supplies the alpha bytes, so both cover the same
    // pixels.
    Picture converted
        = alpha.empty() ? Picture() : scaler.convertToColorspace(alpha, format_, colorRange_);
    if (converted.empty())
        throw std::runtime_error("compose: Unsupported overlay pixel format");

    const int w = clipped.width, h = clipped.height;
    const uint8_t* const* src = converted.getPlanes();
    const int* srcLinesize = converted.getLinesize();
    for (int i = 0; i < h; ++i) {
        // Starting three bytes in makes a[4 * j] the alpha of pixel j, in RGBA and BGRA alike.
        const uint8_t* a = alpha.getPlanes()[0] + ptrdiff_t(i) * alpha.getLinesize()[0] + 3;
        const uint8_t* sy = src[0] + ptrdiff_t(i) * srcLinesize[0];
        uint8_t* dy = planes_[0] + ptrdiff_t(clipped.y + i) * linesizes_[0] + clipped.x;
        for (int j = 0; j < w; ++j) {
            const int alphaValue = a[4 * j];
            // Alpha 0 keeps the old value and 255 replaces it exactly. Mixing 200 over 100 at
            // alpha 128 gives (100 * 127 + 200 * 128) / 255 = 150.
            dy[j] = uint8_t((dy[j] * (255 - alphaValue) + sy[j] * alphaValue) / 255);
        }
        // A chroma row serves two luma rows, so it is mixed once, on the even one. clipped.y is
        // even as well, because it is either 0 or the rounded position.
        if (i % 2 != 0)
            continue;
        for (int p = 1; p <= 2; ++p) {
            const uint8_t* s = src[p] + ptrdiff_t(i / 2) * srcLinesize[p];
            uint8_t* d
                = planes_[p] + ptrdiff_t((clipped.y + i) / 2) * linesizes_[p] + clipped.x / 2;
            for (int k = 0; k < w / 2; ++k) {
                // Chroma sample k takes the alpha of the top left pixel of its 2x2 block: k = 3
                // reads byte 24, which belongs to column 6.
                const int alphaValue = a[8 * k];
                d[k] = uint8_t((d[k] * (255 - alphaValue) + s[k] * alphaValue) / 255);
            }
        }
    }
}

} // namespace mmffmpeg
