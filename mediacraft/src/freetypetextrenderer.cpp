/*
 * Lays out UTF-8 text with FreeType and blends the glyph masks onto pictures. prepare decodes the
 * text, has loadGlyph fill cache_, and stores the glyph positions in layout_, relative to the text
 * block without padding. getTextSize runs prepare and adds the padding; drawTo and drawYUV both
 * start from it, so the layout matches the text they draw. layout_ points into cache_, so a cached
 * glyph must not be removed while a layout refers to it.
 */
#include <mmffmpeg/freetypetextrenderer.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

#include <mmffmpeg/drawutils.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

namespace mmffmpeg {

namespace {

[[noreturn]] void badUtf8() { throw std::range_error("wstring_convert::from_bytes"); }

// Strict: no overlong forms, surrogates, values above 0x10FFFF or cut sequences.
std::u32string decodeUtf8(const std::string& text)
{
    std::u32string codes;
    // A code point takes at least one byte, so the byte count is enough room.
    codes.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        char32_t code;
        size_t length;
        char32_t minimum;
        if (lead < 0x80) {
            codes.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
            code = lead & 0x1F;
            length = 2;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0F;
            length = 3;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07;
            length = 4;
            minimum = 0x10000;
        } else {
            badUtf8();
        }
        // Written as a subtraction because i < n holds here, so it cannot wrap.
        if (n - i < length)
            badUtf8();
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                badUtf8();
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below its minimum of
        // 0x800, and F4 90 80 80 to 0x110000.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            badUtf8();
        codes.push_back(code);
        i += length;
    }
    return codes;
}

// 7 becomes 8 and 8 stays. The caller must keep v at or below INT_MAX - 1, so that the result fits
// an int.
int roundUpEven(int64_t v) { return int(v + (v & 1)); }

int clampToInt(int64_t v)
{
    return int(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<int>::min()),
                                 std::numeric_limits<int>::max()));
}

} // namespace

void FreeTypeTextRenderer::FtFaceDeleter::operator()(FtFace* face) const
{
    if (!face)
        return;
    // A face belongs to its library, so it is closed first. Either can be null when loadFace gave
    // up halfway.
    if (face->face)
        FT_Done_Face(face->face);
    if (face->library)
        FT_Done_FreeType(face->library);
    delete face;
}

// The size of -1 marks the layout as not computed, which makes the first prepare do the work.
FreeTypeTextRenderer::FreeTypeTextRenderer(const std::string& fontPath, int size)
    : face_(loadFace(fontPath, size)), tabWidth_(0), lineSpacing_(0),
      fontColor_(255, 225, 255, 255), backgroundColor_(0, 0, 0, 255), paddingLeft_(0),
      paddingTop_(0), paddingRight_(0), paddingBottom_(0), textWidth_(-1), textHeight_(-1)
{
    loadGlyph(U' ');
    auto space = cache_.find(U' ');
    // A tab moves the pen by four spaces, so a space advance of 5 gives 20. It is a fixed step,
    // not a jump to the next tab stop.
    tabWidth_ = space == cache_.end() ? 0 : 4 * space->second.advanceX;
}

FreeTypeTextRenderer::~FreeTypeTextRenderer()
{
    // The glyph objects are freed in the body because face_, and with it the library, is destroyed
    // only after the body ends.
    for (auto& entry : cache_)
        FT_Done_Glyph(entry.second.glyph);
    layout_.clear();
    cache_.clear();
}

FreeTypeTextRenderer::FtFacePtr FreeTypeTextRenderer::loadFace(const std::string& path, int size)
{
    // Owned from the start, so each throw below releases whatever has been opened by then.
    FtFacePtr owned(new FtFace());
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        throw std::runtime_error("Could not initialize FreeType library");
    owned->library = library;
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), 0, &face) != 0)
        throw std::runtime_error("Could not load font " + path);
    owned->face = face;
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
        throw std::runtime_error("Could not select unicode charmap for font " + path);
    // The sign is tested before the cast, which would turn a negative size into a huge one. A
    // height of 0 means the same as the width.
    if (size < 0 || FT_Set_Pixel_Sizes(face, FT_UInt(size), 0) != 0)
        throw std::runtime_error("Could not set fontsize for font " + path);
    return owned;
}

// Failure is silent and leaves no cache entry, so callers must look the code up afterwards and
// cope with its absence.
void FreeTypeTextRenderer::loadGlyph(char32_t code)
{
    if (cache_.count(code))
        return;
    FT_Face face = face_->face;
    // A glyph that fails to load or render is drawn as "?", cached under its own code.
    if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0
        && FT_Load_Char(face, '?', FT_LOAD_RENDER) != 0)
        return;
    FT_Glyph object = nullptr;
    if (FT_Get_Glyph(face->glyph, &object) != 0)
        return;
    // On success the call destroys the old object and replaces it with the bitmap one. On failure
    // the old object is left alone and has to be freed here.
    if (object->format != FT_GLYPH_FORMAT_BITMAP
        && FT_Glyph_To_Bitmap(&object, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
        FT_Done_Glyph(object);
        return;
    }
    // The slot's bitmap is overwritten by the next load; the glyph object keeps its own.
    const FT_BitmapGlyph bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(object);
    Glyph glyph;
    glyph.code = code;
    // Looked up by the requested code even when "?" was drawn. It is 0 if the font lacks the code,
    // and prepare then applies no kerning on either side of the glyph.
    glyph.index = FT_Get_Char_Index(face, code);
    glyph.glyph = object;
    const FT_Bitmap& bitmap = bitmapGlyph->bitmap;
    // The buffer pointer is borrowed from the glyph object and stays valid until FT_Done_Glyph.
    glyph.bitmap = Bitmap{bitmap.rows,
                          bitmap.width,
                          bitmap.pitch,
                          bitmap.buffer,
                          static_cast<unsigned short>(bitmap.num_grays),
                          bitmap.pixel_mode};
    FT_BBox box;
    FT_Glyph_Get_CBox(object, FT_GLYPH_BBOX_TRUNCATE, &box);
    glyph.box = Box{long(box.xMin), long(box.yMin), long(box.xMax), long(box.yMax)};
    // Advances come in 1/64 pixel units: 640 becomes 10, and fractions are dropped.
    glyph.advanceX = int(face->glyph->advance.x / 64);
    glyph.advanceY = int(face->glyph->advance.y / 64);
    glyph.left = bitmapGlyph->left;
    glyph.top = bitmapGlyph->top;
    try {
        cache_.emplace(code, glyph);
    } catch (...) {
        // Without a cache entry nothing else would free the object.
        FT_Done_Glyph(object);
        throw;
    }
}

void FreeTypeTextRenderer::setPadding(int left, int top, int right, int bottom)
{
    paddingLeft_ = left;
    paddingTop_ = top;
    paddingRight_ = right;
    paddingBottom_ = bottom;
    textWidth_ = textHeight_ = -1;
}

void FreeTypeTextRenderer::setLineSpacing(int spacing)
{
    lineSpacing_ = spacing;
    // The line positions in layout_ include the spacing, so the same text has to be laid out
    // again.
    textWidth_ = textHeight_ = -1;
}

void FreeTypeTextRenderer::prepare(const std::string text)
{
    // Empty text gets a size of 0 by 0, which also counts as computed.
    if (text == text_ && textWidth_ >= 0 && textHeight_ >= 0)
        return;
    // Decoded and laid out aside, so a failure leaves the former layout.
    const std::u32string codes = decodeUtf8(text);
    std::vector<Character> layout;
    int64_t width = 0, height = 0;
    if (!codes.empty()) {
        FT_Face face = face_->face;
        const FT_Size_Metrics& metrics = face->size->metrics;
        // The descender is negative and in 1/64 pixels: 20 ppem with a descender of -320 gives 20
        // + 5 = 25.
        const int64_t lineHeight = metrics.y_ppem + std::abs(metrics.descender / 64);
        const int64_t ascent = metrics.ascender / 64;
        const bool kerning = FT_HAS_KERNING(face);
        int64_t penX = 0, lineTop = 0;
        unsigned previous = 0;
        for (char32_t code : codes) {
            // Control codes below 128, other than tab and newline, are skipped without moving the
            // pen.
            if (code > 127 || (code >= 0x20 && code <= 0x7E)) {
                loadGlyph(code);
                auto it = cache_.find(code);
                if (it == cache_.end())
                    continue;
                const Glyph& glyph = it->second;
                int64_t k = 0;
                FT_Vector delta;
                // Kerning needs a glyph on both sides, so previous is reset to 0 after a tab or
                // newline. The offset is in 1/64 pixels: -128 becomes -2.
                if (kerning && previous && glyph.index
                    && FT_Get_Kerning(face, previous, glyph.index, FT_KERNING_DEFAULT, &delta) == 0)
                    k = delta.x >> 6;
                // The position is the mask's top left corner. With penX 30, k -1 and left 2, x is
                // 31; with ascent 16 and top 12 on the first line, y is 4.
                layout.push_back(Character{code,
                                           point_t{clampToInt(penX + k + glyph.left),
                                                   clampToInt(lineTop + ascent - glyph.top)},
                                           &glyph});
                penX += k + glyph.advanceX;
                previous = glyph.index;
            } else if (code == '\t') {
                penX += tabWidth_;
                previous = 0;
            } else if (code == '\n') {
                width = std::max(width, penX);
                // Inside the loop height holds the top of the current line. With a line height of
                // 25 and spacing 4, the lines start at 0, 29 and 58; adding the last line after
                // the loop gives 83, rounded to 84. A trailing newline therefore adds an empty
                // line.
                lineTop = lineHeight + lineSpacing_ + height;
                height = lineTop;
                penX = 0;
                previous = 0;
            }
        }
        width = std::max(width, penX);
        height = lineHeight + height;
        // The pen runs in 64 bits, so overlong text is caught here, before any member changes.
        if (width > std::numeric_limits<int>::max() - 1
            || height > std::numeric_limits<int>::max() - 1)
            throw std::length_error("Text block too large");
        width = roundUpEven(width);
        height = roundUpEven(height);
    }
    text_ = text;
    textWidth_ = int(width);
    textHeight_ = int(height);
    layout_ = std::move(layout);
}

rect_size_t FreeTypeTextRenderer::getTextSize(const std::string text)
{
    prepare(text);
    // Summed in 64 bits, so large paddings saturate instead of overflowing.
    return rect_size_t{clampToInt(int64_t(paddingLeft_) + textWidth_ + paddingRight_),
                       clampToInt(int64_t(paddingTop_) + textHeight_ + paddingBottom_)};
}

void FreeTypeTextRenderer::drawTo(Picture& picture, const std::string text, point_t position)
{
    // Also brings layout_ up to date for this text; the loop below relies on it.
    const rect_size_t size = getTextSize(text);
    if (size.width <= 0 || size.height <= 0)
        return;
    // Checked before anything is written; masks must not land in shared pixels.
    if (!picture.editable())
        throw std::runtime_error("drawTo: Picture must be editable");
    FFDrawContext context
        = initDrawContext(picture.format(), picture.colorRange() == AVCOL_RANGE_JPEG);
    FFDrawColor color = initDrawColor(context, fontColor_);
    if (backgroundColor_.alpha != 0)
        DrawUtils::fillRectangle(picture, rect_t(position, size), backgroundColor_);

    int linesize[4];
    std::copy(picture.getLinesize(), picture.getLinesize() + 4, linesize);
    for (const Character& character : layout_) {
        const Bitmap& bitmap = character.glyph->bitmap;
        // The depth is the base-2 logarithm of the bits per mask pixel: 0 for 1 bit, 3 for 8 bits.
        int depth;
        if (bitmap.pixelMode == FT_PIXEL_MODE_MONO)
            depth = 0;
        else if (bitmap.pixelMode == FT_PIXEL_MODE_GRAY && bitmap.grays == 256)
            depth = 3;
        else
            continue; // no mask the drawing functions take
        if (bitmap.width == 0 || bitmap.rows == 0 || !bitmap.buffer)
            continue;
        const int64_t x = int64_t(position.x) + paddingLeft_ + character.position.x;
        const int64_t y = int64_t(position.y) + paddingTop_ + character.position.y;
        // Only glyphs wholly outside are skipped: a mask 8 wide is dropped at x -8 but kept at -7,
        // where one column shows. This also bounds x and y for the casts to int below.
        if (x >= picture.width() || y >= picture.height() || x + bitmap.width <= 0
            || y + bitmap.rows <= 0)
            continue;
        // A negative pitch means the rows run bottom-up in memory.
        const unsigned char* top = bitmap.buffer;
        // Moves to the topmost row, which is last in memory: 10 rows at pitch -16 start 144 bytes
        // in. The negative pitch then steps back through them.
        if (bitmap.pitch < 0)
            top += ptrdiff_t(bitmap.rows - 1) * -bitmap.pitch;
        ff_blend_mask(&context, &color, picture.getPlanes(), linesize, picture.width(),
                      picture.height(), top, bitmap.pitch, int(bitmap.width), int(bitmap.rows),
                      depth, 0, int(x), int(y));
    }
}

Picture FreeTypeTextRenderer::drawYUV(const std::string text, AVColorRange range)
{
    const rect_size_t size = getTextSize(text);
    if (size.width <= 0 || size.height <= 0)
        return Picture();
    // Any background alpha above 0 selects the format without an alpha plane, and drawTo paints
    // the background itself.
    if (backgroundColor_.alpha != 0) {
        Picture picture(size, AV_PIX_FMT_YUV420P, range, 1);
        drawTo(picture, text, point_t{0, 0});
        return picture;
    }
    // The text colour at alpha 0: the masks raise only the alpha, and edges
    // carry the text colour.
    Picture picture(size, AV_PIX_FMT_YUVA420P, range, 1);
    // This fill survives because drawTo paints no background when its alpha is 0.
    DrawUtils::fillRectangle(picture, Color(fontColor_.red, fontColor_.green, fontColor_.blue, 0));
    drawTo(picture, text, point_t{0, 0});
    return picture;
}

std::string FreeTypeTextRenderer::debugDescription() const
{
    std::ostringstream text;
    const FT_Face face = face_->face;
    // FreeType may leave family_name null, and a null string must not be streamed.
    text << "FreeType text renderer " << (face->family_name ? face->family_name : "?") << " "
         << face->size->metrics.y_ppem << "px, " << cache_.size() << " glyphs cached";
    return text.str();
}

std::ostream& operator<<(std::ostream& os, const FreeTypeTextRenderer& renderer)
{
    return os << renderer.debugDescription();
}

} // namespace mmffmpeg
