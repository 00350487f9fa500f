// Renders a raster font sheet from a FreeType font: 16 x 16 cells, the cell of
// code c holding the glyph of code point c (Latin-1), white on black.
//
//   mediacraft_fontsheet FONT SIZE OUTPUT.png
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <mmffmpeg/drawutils.h>
#include <mmffmpeg/freetypetextrenderer.h>
#include <mmffmpeg/picturefile.h>

using namespace mmffmpeg;

namespace {

// Control characters (C0, DEL, C1) get blank cells.
bool printable(int code) { return (code >= 0x20 && code < 0x7F) || code >= 0xA0; }

std::string utf8(int code)
{
    std::string text;
    if (code < 0x80) {
        text += char(code);
    } else {
        text += char(0xC0 | (code >> 6));
        text += char(0x80 | (code & 0x3F));
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s FONT SIZE OUTPUT.png\n", argv[0]);
        return 2;
    }
    try {
        const int size = std::atoi(argv[2]);
        if (size <= 0 || size > 256) {
            fprintf(stderr, "size must be 1 to 256 pixels\n");
            return 2;
        }
        FreeTypeTextRenderer renderer(argv[1], size);
        renderer.setFontColor(Color(255, 255, 255, 255));
        renderer.setBackgroundColor(Color(0, 0, 0, 255));
        rect_size_t cell{1, 1};
        for (int code = 0; code < 256; ++code) {
            if (!printable(code))
                continue;
            rect_size_t s = renderer.getTextSize(utf8(code));
            cell.width = std::max(cell.width, s.width);
            cell.height = std::max(cell.height, s.height);
        }
        Picture sheet(rect_size_t{cell.width * 16, cell.height * 16}, AV_PIX_FMT_RGB24);
        sheet.fillWithRGB(0, 0, 0);
        for (int code = 0; code < 256; ++code) {
            if (!printable(code))
                continue;
            // Each glyph drawn in a cell of its own, so none reaches into its neighbours.
            Picture glyph(cell, AV_PIX_FMT_RGB24);
            glyph.fillWithRGB(0, 0, 0);
            const std::string text = utf8(code);
            const int width = renderer.getTextSize(text).width;
            renderer.drawTo(glyph, text, point_t{(cell.width - width) / 2, 0});
            sheet.bitblt(glyph, point_t{cell.width * (code % 16), cell.height * (code / 16)});
        }
        savePicture(sheet, argv[3]);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
