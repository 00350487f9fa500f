// Draws the no-signal picture ("NO SIGNAL" in block letters on a plain dark
// blue ground) and saves it as PNG, as 32-bit RGB or, with --palette, as an
// 8-bit palette image. Run at build time.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QVector>

#include <cstdio>
#include <cstring>

namespace {

// 5 x 7 dot glyphs, one string per row.
struct Glyph {
    char letter;
    const char* rows[7];
};

const Glyph glyphs[] = {
    {'N', {"X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X", "X...X"}},
    {'O', {".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."}},
    {'S', {".XXXX", "X....", "X....", ".XXX.", "....X", "....X", "XXXX."}},
    {'I', {"XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "XXXXX"}},
    {'G', {".XXX.", "X...X", "X....", "X.XXX", "X...X", "X...X", ".XXXX"}},
    {'A', {".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"}},
    {'L', {"X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"}},
};

// The search compares exact characters. One without an entry, such as the space in the text, gives
// nullptr, so the caller has to check the result.
const Glyph* glyphFor(char letter)
{
    for (const Glyph& glyph : glyphs)
        if (glyph.letter == letter)
            return &glyph;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    bool palette = false;
    const char* path = nullptr;
    // Anything other than --palette counts as the output path; if several are given, the last one
    // wins.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--palette") == 0)
            palette = true;
        else
            path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: %s [--palette] file.png\n", argv[0]);
        return 2;
    }

    const QSize size(1280, 720);
    const QColor ground(20, 36, 92);
    const QColor ink(235, 235, 235);
    const char* const text = "NO SIGNAL";
    const int dot = 16;
    // A character cell is six dots wide, five for the glyph and one for the gap, and the gap after
    // the last letter is dropped: 9 * 6 - 1 = 53 columns.
    const int columns = int(std::strlen(text)) * 6 - 1;
    QImage image(size, QImage::Format_RGB32);
    image.fill(ground);
    {
        // The painter lives in its own block so that it has finished with the image before the
        // image is converted or saved.
        QPainter painter(&image);
        // With 53 columns of 16 pixels the text is 848 wide, so left is (1280 - 848) / 2 = 216,
        // and top is (720 - 112) / 2 = 304.
        const int left = (size.width() - columns * dot) / 2;
        const int top = (size.height() - 7 * dot) / 2;
        for (int c = 0; text[c]; c++) {
            const Glyph* glyph = glyphFor(text[c]);
            // A skipped character still uses up its cell, because positions come from c; this is
            // how the space becomes a gap.
            if (!glyph)
                continue;
            for (int row = 0; row < 7; row++)
                for (int column = 0; column < 5; column++)
                    if (glyph->rows[row][column] == 'X')
                        painter.fillRect(left + (c * 6 + column) * dot, top + row * dot, dot, dot, ink);
        }
    }
    if (palette) {
        // Palette index 0 is the ground and index 1 the ink, the two colours that were drawn.
        const QVector<QRgb> colors{ground.rgb(), ink.rgb()};
        image = image.convertToFormat(QImage::Format_Indexed8, colors, Qt::ThresholdDither);
    }
    if (!image.save(QString::fromLocal8Bit(path), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path);
        return 1;
    }
    return 0;
}
