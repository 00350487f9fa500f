// Single-byte text drawn with a bitmap font cut from one 16 x 16 sheet of
// glyph cells (the glyph of code c is the cell in column c % 16, row c / 16).
#pragma once

#include <map>
#include <ostream>
#include <string>

#include <mmffmpeg/picture.h>

namespace mmffmpeg {

// A value type: copies share the glyphs' pixels.
class RasterFont {
public:
    RasterFont();

    // Replaces the glyphs with the cells of the image at `path` (codes 0 to
    // 254). Throws std::runtime_error "Could not load font <path>" for an
    // image without pixels; errors of opening and decoding pass through.
    void load(const std::string& path);
    // A code without a glyph gives the space glyph, or an empty picture.
    Picture getGlyphPicture(unsigned char code);

    int glyphWidth() const { return glyphWidth_; }
    int glyphHeight() const { return glyphHeight_; }

    std::string debugDescription() const;

private:
    int glyphWidth_;
    int glyphHeight_;
    std::map<unsigned char, Picture> glyphs_;
};

class TextRenderer {
public:
    void setFont(RasterFont font);
    // Line feed starts a new line, carriage return goes back to the line's
    // start; the space cell is the background. Empty for an empty text.
    Picture renderText(const std::string text);

    std::string debugDescription() const;

private:
    RasterFont font_;
};

std::ostream& operator<<(std::ostream& os, const RasterFont& font);
std::ostream& operator<<(std::ostream& os, const TextRenderer& renderer);

} // namespace mmffmpeg
