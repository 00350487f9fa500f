// UTF-8 text laid out with a FreeType face (kerning, tabs, line feeds,
// padding, line spacing) and drawn in colour onto pictures.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <mmffmpeg/color.h>
#include <mmffmpeg/geometry.h>
#include <mmffmpeg/picture.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct FT_FaceRec_;
struct FT_GlyphRec_;
struct FT_LibraryRec_;

namespace mmffmpeg {

// One thread at a time: every call may change the glyph cache and layout.
class FreeTypeTextRenderer {
public:
    struct FtFace {
        FT_LibraryRec_* library = nullptr;
        FT_FaceRec_* face = nullptr;
    };
    // Closes the face, then the library.
    struct FtFaceDeleter {
        void operator()(FtFace* face) const;
    };
    using FtFacePtr = std::unique_ptr<FtFace, FtFaceDeleter>;

    // A rendered glyph's bitmap (FreeType's record), owned by the glyph object.
    struct Bitmap {
        unsigned rows = 0;
        unsigned width = 0;
        int pitch = 0;
        const unsigned char* buffer = nullptr;
        unsigned short grays = 0;
        unsigned char pixelMode = 0;
    };
    // Control box in whole pixels (truncated).
    struct Box {
        long xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    };
    struct Glyph {
        char32_t code = 0;
        unsigned index = 0;
        FT_GlyphRec_* glyph = nullptr;
        Bitmap bitmap;
        Box box;
        int advanceX = 0;
        int advanceY = 0;
        int left = 0;
        int top = 0;
    };
    // A glyph placed relative to the text block's top-left corner (padding excluded).
    struct Character {
        char32_t code;
        point_t position;
        const Glyph* glyph;
    };

    // Throws std::runtime_error "Could not load font <path>" and the other
    // texts of loadFace.
    FreeTypeTextRenderer(const std::string& fontPath, int size);
    ~FreeTypeTextRenderer();
    FreeTypeTextRenderer(const FreeTypeTextRenderer&) = delete;
    FreeTypeTextRenderer& operator=(const FreeTypeTextRenderer&) = delete;

    static FtFacePtr loadFace(const std::string& path, int size);
    void loadGlyph(char32_t code);

    void setFontColor(const Color& color) { fontColor_ = color; }
    void setBackgroundColor(const Color& color) { backgroundColor_ = color; }
    const Color& fontColor() const { return fontColor_; }
    const Color& backgroundColor() const { return backgroundColor_; }
    void setPadding(int left, int top, int right, int bottom);
    void setLineSpacing(int spacing);
    int tabWidth() const { return tabWidth_; }

    // Invalid UTF-8 throws std::range_error "wstring_convert::from_bytes" and
    // leaves the renderer as it was.
    void prepare(const std::string text);
    // The prepared text's block, padding included.
    const std::vector<Character>& characters() const { return layout_; }
    rect_size_t getTextSize(const std::string text);
    // The block's top-left corner (padding included) at `position`; the
    // picture must be editable. Nothing is drawn outside the picture.
    void drawTo(Picture& picture, const std::string text, point_t position);
    // YUV420P with the background, or YUVA420P transparent outside the glyphs
    // when the background's alpha is 0. Empty for an empty block.
    Picture drawYUV(const std::string text, AVColorRange range);

    std::string debugDescription() const;

private:
    FtFacePtr face_;
    int tabWidth_;
    int lineSpacing_;
    Color fontColor_;
    Color backgroundColor_;
    int paddingLeft_, paddingTop_, paddingRight_, paddingBottom_;
    std::string text_;
    int textWidth_, textHeight_;
    std::map<char32_t, Glyph> cache_;
    std::vector<Character> layout_;
};

std::ostream& operator<<(std::ostream& os, const FreeTypeTextRenderer& renderer);

} // namespace mmffmpeg
