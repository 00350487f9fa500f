/*
 * Cuts a font sheet into glyph pictures and draws text with them. The sheet is a grid of 16 by 16
 * cells in character-code order, and the glyphs are crops that share its pixels. renderText passes
 * over the text twice, first to measure it and then to copy glyphs onto a canvas stretched from
 * the space glyph; both passes must treat line breaks alike or glyphs would miss the canvas.
 */
#include <mmffmpeg/rasterfont.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include <mmffmpeg/picturefile.h>
#include <mmffmpeg/scaler.h>

namespace mmffmpeg {

RasterFont::RasterFont() : glyphWidth_(8), glyphHeight_(8) { }

void RasterFont::load(const std::string& path)
{
    // Done before reading, so a failed load leaves no glyphs of the former font.
    glyphs_.clear();
    Picture sheet = loadPicture(path);
    if (sheet.empty())
        throw std::runtime_error("Could not load font " + path);
    // In a 128x128 sheet cells are 8x8, and 'A' (65) lies in column 1, row 4, at x = 8, y = 32.
    glyphHeight_ = sheet.height() / 16;
    glyphWidth_ = sheet.width() / 16;
    // The cell of code 255 is never used.
    for (int code = 0; code < 255; ++code)
        glyphs_[uint8_t(code)] = sheet.crop(rect_t(
            glyphWidth_ * (code % 16), glyphHeight_ * (code / 16), glyphWidth_, glyphHeight_));
}

Picture RasterFont::getGlyphPicture(unsigned char code)
{
    auto it = glyphs_.find(code);
    if (it != glyphs_.end())
        return it->second;
    // Codes without a glyph show as a space. With no font loaded, operator[] adds an empty picture
    // for it, so the method cannot be const.
    return glyphs_[' '];
}

std::string RasterFont::debugDescription() const
{
    std::ostringstream text;
    text << "raster font " << glyphWidth_ << "x" << glyphHeight_ << ", " << glyphs_.size()
         << " glyphs";
    return text.str();
}

void TextRenderer::setFont(RasterFont font) { font_ = std::move(font); }

Picture TextRenderer::renderText(const std::string text)
{
    if (text.empty())
        return Picture();
    int64_t lines = 1, lineWidth = 0, maxWidth = 0, maxHeight = 0;
    for (unsigned char byte : text) {
        if (byte == '\n') {
            ++lines;
            lineWidth = 0;
        } else if (byte == '\r') {
            // Text after a carriage return overprints the line, so the widest stretch counts:
            // "ab\rc" needs two cells.
            lineWidth = 0;
        } else {
            Picture glyph = font_.getGlyphPicture(byte);
            if (glyph.empty())
                glyph = font_.getGlyphPicture('?');
            lineWidth += glyph.width();
            maxWidth = std::max(maxWidth, lineWidth);
            maxHeight = std::max<int64_t>(maxHeight, glyph.height());
        }
    }
    if (maxWidth == 0 || maxHeight * lines == 0)
        return Picture();
    // No picture that large can be made.
    if (maxWidth > INT32_MAX || maxHeight * lines > INT32_MAX)
        return Picture();

    Picture space = font_.getGlyphPicture(' ');
    Scaler scaler;
    scaler.setAlgorithm(Scaler::X);
    Picture canvas = scaler.scale(space, rect_size_t{int32_t(maxWidth), int32_t(maxHeight * lines)},
                                  space.format(), AVCOL_RANGE_UNSPECIFIED);
    if (canvas.empty())
        return Picture();
    // A canvas of one cell's size comes back sharing the font's pixels.
    canvas.makeEditable();

    int x = 0, line = 0;
    const int cellHeight = int(maxHeight);
    for (unsigned char byte : text) {
        if (byte == '\n') {
            x = 0;
            ++line;
        } else if (byte == '\r') {
            x = 0;
        } else {
            Picture glyph = font_.getGlyphPicture(byte);
            // Spaces are already in the background; after a carriage return they leave earlier
            // glyphs standing.
            if (byte != ' ')
                canvas.bitblt(glyph, point_t{x, cellHeight * line});
            x += glyph.width();
        }
    }
    return canvas;
}

std::string TextRenderer::debugDescription() const
{
    return "text renderer, " + font_.debugDescription();
}

std::ostream& operator<<(std::ostream& os, const RasterFont& font)
{
    return os << font.debugDescription();
}

std::ostream& operator<<(std::ostream& os, const TextRenderer& renderer)
{
    return os << renderer.debugDescription();
}

} // namespace mmffmpeg
