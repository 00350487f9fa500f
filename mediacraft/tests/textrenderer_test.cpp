// Raster font sheets and FreeType text with DejaVu Sans.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <mmffmpeg/drawutils.h>
#include <mmffmpeg/freetypetextrenderer.h>
#include <mmffmpeg/picturefile.h>
#include <mmffmpeg/rasterfont.h>

#include "media_fixtures.h"

using namespace mmffmpeg;

namespace {

uint8_t at(const Picture& p, int plane, int x, int y)
{
    return p.getPlanes()[plane][y * p.getLinesize()[plane] + x];
}

// An RGB24 sheet whose every pixel tells its cell (red = code) and its place
// in the cell (green = x, blue = y).
std::string writeSheet(const fixtures::TempDir& dir, rect_size_t size)
{
    Picture sheet(size, AV_PIX_FMT_RGB24);
    const int cw = size.width / 16, ch = size.height / 16;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            uint8_t* px = sheet.getPlanes()[0] + y * sheet.getLinesize()[0] + 3 * x;
            px[0] = uint8_t(cw && ch ? (y / ch) * 16 + x / cw : 0);
            px[1] = uint8_t(cw ? x % cw : 0);
            px[2] = uint8_t(ch ? y % ch : 0);
        }
    const std::string path = dir.file("sheet.png");
    savePicture(sheet, path);
    return path;
}

// The code of the cell a rendered pixel came from.
int codeAt(const Picture& p, int x, int y) { return at(p, 0, 3 * x, y); }

TEST(RasterFont, CellsOfTheSheet)
{
    fixtures::TempDir dir;
    RasterFont font;
    EXPECT_EQ(8, font.glyphWidth());
    font.load(writeSheet(dir, rect_size_t{256, 128}));
    EXPECT_EQ(16, font.glyphWidth());
    EXPECT_EQ(8, font.glyphHeight());
    Picture a = font.getGlyphPicture(65);
    ASSERT_EQ((rect_size_t{16, 8}), a.size());
    // Code 65 is the cell at (16, 32).
    EXPECT_EQ(65, codeAt(a, 0, 0));
    EXPECT_EQ(15, at(a, 0, 3 * 15 + 1, 7));
    EXPECT_EQ(7, at(a, 0, 3 * 15 + 2, 7));
    // The cell of 255 is never used: its glyph is the space.
    EXPECT_EQ(32, codeAt(font.getGlyphPicture(255), 0, 0));

    // A sheet whose size is not a multiple of 16 leaves the remainder out.
    font.load(writeSheet(dir, rect_size_t{133, 135}));
    EXPECT_EQ(8, font.glyphWidth());
    EXPECT_EQ(8, font.glyphHeight());
    EXPECT_EQ(254, codeAt(font.getGlyphPicture(254), 0, 0));

    EXPECT_EQ("can't open input file",
              fixtures::messageOf([&] { font.load(dir.file("missing.png")); }));
    // A failed load leaves the font empty.
    EXPECT_TRUE(font.getGlyphPicture(65).empty());
}

TEST(RasterFont, RenderedLinesAndReturns)
{
    fixtures::TempDir dir;
    RasterFont font;
    font.load(writeSheet(dir, rect_size_t{128, 128}));
    TextRenderer renderer;
    renderer.setFont(font);
    EXPECT_TRUE(renderer.renderText("").empty());

    Picture lines = renderer.renderText("AB\nD");
    ASSERT_EQ((rect_size_t{16, 16}), lines.size());
    EXPECT_EQ('A', codeAt(lines, 0, 0));
    EXPECT_EQ('B', codeAt(lines, 8, 0));
    EXPECT_EQ('D', codeAt(lines, 0, 8));
    EXPECT_EQ(' ', codeAt(lines, 8, 8));
    EXPECT_EQ(7, at(lines, 0, 3 * 15 + 1, 15)); // the space cell's own pixels

    // A carriage return overwrites the line from its start.
    Picture over = renderer.renderText("AB\rC");
    ASSERT_EQ((rect_size_t{16, 8}), over.size());
    EXPECT_EQ('C', codeAt(over, 0, 0));
    EXPECT_EQ('B', codeAt(over, 8, 0));

    // A one-cell text is drawn on a canvas of its own, never into the font.
    Picture one = renderer.renderText("Q");
    EXPECT_EQ('Q', codeAt(one, 0, 0));
    EXPECT_EQ(' ', codeAt(renderer.renderText(" "), 0, 0));
    EXPECT_EQ(' ', codeAt(font.getGlyphPicture(' '), 0, 0));
}

TEST(RasterFont, SheetRenderedAtBuildTime)
{
    RasterFont font;
    font.load(MC_FONT_SHEET);
    Picture sheet = loadPicture(MC_FONT_SHEET);
    EXPECT_EQ(sheet.width() / 16, font.glyphWidth());
    EXPECT_EQ(sheet.height() / 16, font.glyphHeight());
    TextRenderer renderer;
    renderer.setFont(font);
    Picture text = renderer.renderText("Hi!\n#");
    ASSERT_EQ((rect_size_t{3 * font.glyphWidth(), 2 * font.glyphHeight()}), text.size());
    // White ink on black: every glyph cell has some, the spaces none.
    auto ink = [&](const Picture& p, int cx, int cy) {
        int count = 0;
        for (int y = 0; y < font.glyphHeight(); ++y)
            for (int x = 0; x < font.glyphWidth(); ++x)
                count += at(p, 0, 3 * (cx * font.glyphWidth() + x), cy * font.glyphHeight() + y)
                    > 128;
        return count;
    };
    EXPECT_GT(ink(text, 0, 0), 10);
    EXPECT_GT(ink(text, 2, 0), 3);
    EXPECT_GT(ink(text, 0, 1), 10);
    EXPECT_EQ(0, ink(text, 1, 1));
}

const int kSize = 20;

// DejaVu Sans 2.37 at 20 pixels per em, hinted by FreeType: ascender 19,
// descender -5; advances A 14, V 14, T 12, o 12, a 12, b 13, space 6;
// kerning A-V -1, T-o -3.
class DejaVuSans : public ::testing::Test {
protected:
    FreeTypeTextRenderer renderer{MC_DEJAVU_SANS, kSize};
};

TEST_F(DejaVuSans, GlyphSizesAdvancesAndKerning)
{
    EXPECT_EQ(24, renderer.tabWidth());
    // Line height 20 + 5 = 25, rounded up to even.
    EXPECT_EQ((rect_size_t{14, 26}), renderer.getTextSize("A"));

    renderer.prepare("AV");
    const auto& av = renderer.characters();
    ASSERT_EQ(2u, av.size());
    EXPECT_EQ((point_t{0, 4}), av[0].position); // ascent 19 - bitmap top 15
    EXPECT_EQ(14, av[0].glyph->advanceX);
    EXPECT_EQ(14u, av[0].glyph->bitmap.width);
    EXPECT_EQ(15u, av[0].glyph->bitmap.rows);
    EXPECT_EQ(13, av[1].position.x);
    EXPECT_EQ(28, renderer.getTextSize("AV").width); // 27 rounded up

    renderer.prepare("To");
    EXPECT_EQ(12 - 3 + 1, renderer.characters()[1].position.x);
    EXPECT_EQ(8, renderer.characters()[1].position.y);

    // After a tab nothing kerns against the glyph before it.
    renderer.prepare("a\tb");
    ASSERT_EQ(2u, renderer.characters().size());
    EXPECT_EQ(12 + 24 + 1, renderer.characters()[1].position.x);
    EXPECT_EQ(50, renderer.getTextSize("a\tb").width); // 12 + 24 + 13 = 49

    // "j" hangs left of its pen position and below the baseline.
    renderer.prepare("j");
    EXPECT_EQ(-1, renderer.characters()[0].position.x);
    EXPECT_EQ(19u, renderer.characters()[0].glyph->bitmap.rows);
}

TEST_F(DejaVuSans, LinesPaddingAndSpacing)
{
    EXPECT_EQ((rect_size_t{14, 50}), renderer.getTextSize("A\nA"));
    renderer.setLineSpacing(3);
    EXPECT_EQ((rect_size_t{14, 54}), renderer.getTextSize("A\nA")); // 53 rounded up
    EXPECT_EQ(25 + 3 + 4, renderer.characters()[1].position.y);
    EXPECT_EQ((rect_size_t{28, 54}), renderer.getTextSize("A\nAV"));
    renderer.setLineSpacing(0);
    renderer.setPadding(2, 3, 4, 5);
    EXPECT_EQ((rect_size_t{14 + 6, 26 + 8}), renderer.getTextSize("A"));
    // Only the padding: an empty text has no lines.
    EXPECT_EQ((rect_size_t{6, 8}), renderer.getTextSize(""));
    renderer.setPadding(0, 0, 0, 0);
    EXPECT_EQ((rect_size_t{0, 0}), renderer.getTextSize(""));
    EXPECT_TRUE(renderer.drawYUV("", AVCOL_RANGE_MPEG).empty());
    // Control characters other than tab and line feed take no room.
    EXPECT_EQ((rect_size_t{14, 26}), renderer.getTextSize("\rA\x01"));
}

TEST_F(DejaVuSans, InvalidUtf8LeavesTheLayout)
{
    renderer.prepare("AV");
    const char* bad[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",    "\xE2\x82",
                         "\x80",     "A\xFF",        "\xF8\x88\x80\x80\x80"};
    for (const char* text : bad) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        try {
            renderer.prepare(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::range_error& e) {
            EXPECT_STREQ("wstring_convert::from_bytes", e.what());
        }
        EXPECT_EQ(2u, renderer.characters().size());
        EXPECT_EQ(13, renderer.characters()[1].position.x);
    }
    // Two, three and four bytes; the last has no glyph in the face.
    renderer.prepare("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(3u, renderer.characters().size());
    EXPECT_EQ(U'\u20AC', renderer.characters()[1].code);
}

TEST_F(DejaVuSans, MissingFontsAndBadSizes)
{
    EXPECT_EQ("Could not load font /nonexistent/font.ttf",
              fixtures::messageOf([] { FreeTypeTextRenderer r("/nonexistent/font.ttf", 20); }));
    fixtures::TempDir dir;
    const std::string notFont = dir.file("plain.ttf");
    fixtures::run({"sh", "-c", "echo not a font > " + notFont});
    EXPECT_EQ("Could not load font " + notFont,
              fixtures::messageOf([&] { FreeTypeTextRenderer r(notFont, 20); }));
    EXPECT_EQ(std::string("Could not set fontsize for font ") + MC_DEJAVU_SANS,
              fixtures::messageOf([] { FreeTypeTextRenderer r(MC_DEJAVU_SANS, -3); }));
}

TEST_F(DejaVuSans, TransparentBlocksCarryOnlyTheGlyphs)
{
    renderer.setBackgroundColor(Color(0, 0, 0, 0));
    renderer.setFontColor(Color(255, 255, 255, 255));
    renderer.setPadding(1, 0, 0, 0); // an odd width: the last column is filled too
    Picture text = renderer.drawYUV("I I", AVCOL_RANGE_JPEG);
    ASSERT_EQ(AV_PIX_FMT_YUVA420P, text.format());
    ASSERT_EQ((rect_size_t{1 + 18, 26}), text.size());
    renderer.prepare("I I");
    std::vector<bool> inked(size_t(text.width()), false);
    for (const auto& c : renderer.characters())
        for (unsigned x = 0; x < c.glyph->bitmap.width; ++x)
            inked[size_t(1 + c.position.x + int(x))] = true;
    for (int y = 0; y < text.height(); ++y)
        for (int x = 0; x < text.width(); ++x) {
            if (!inked[size_t(x)] || y < 4 || y >= 4 + 15) {
                EXPECT_EQ(0, at(text, 3, x, y)) << x << "," << y;
            }
            EXPECT_EQ(255, at(text, 0, x, y)) << x << "," << y; // full-range white everywhere
        }
    EXPECT_EQ(255, at(text, 3, 1 + renderer.characters()[0].position.x + 1, 10));

    // An opaque background gives YUV420P covered whole.
    renderer.setBackgroundColor(Color(0, 0, 0, 255));
    Picture boxed = renderer.drawYUV("I", AVCOL_RANGE_JPEG);
    ASSERT_EQ(AV_PIX_FMT_YUV420P, boxed.format());
    EXPECT_EQ(0, at(boxed, 0, boxed.width() - 1, boxed.height() - 1));
    EXPECT_EQ(128, at(boxed, 1, (boxed.width() - 1) / 2, 0));
}

TEST_F(DejaVuSans, DrawingStaysInsideEditablePictures)
{
    Picture picture(rect_size_t{40, 30}, AV_PIX_FMT_YUV420P);
    picture.fillWithRGB(128, 128, 128);
    Picture shared = picture;
    renderer.setBackgroundColor(Color(0, 0, 0, 0));
    EXPECT_EQ("drawTo: Picture must be editable", fixtures::messageOf([&] {
                  renderer.drawTo(picture, "A", point_t{0, 0});
              }));
    shared = Picture();
    const std::vector<uint8_t> grey(picture.data()->data(),
                                    picture.data()->data() + picture.data()->size());
    const point_t away[] = {{40, 0},
                            {-28, 0},
                            {0, 30},
                            {0, -50},
                            {INT32_MAX, 0},
                            {INT32_MIN, INT32_MIN},
                            {INT32_MAX - 5, INT32_MAX - 5}};
    for (const point_t& p : away) {
        renderer.drawTo(picture, "AV\nj", p);
        renderer.setBackgroundColor(Color(0, 0, 0, 255));
        renderer.drawTo(picture, "AV\nj", p);
        renderer.setBackgroundColor(Color(0, 0, 0, 0));
    }
    EXPECT_EQ(grey,
              std::vector<uint8_t>(picture.data()->data(),
                                   picture.data()->data() + picture.data()->size()));
    // Cut at the left edge: the right half of the "V" lands, nothing else.
    renderer.drawTo(picture, "V", point_t{-7, 0});
    int inked = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            if (x >= 7) {
                EXPECT_EQ(grey[size_t(y * picture.getLinesize()[0] + x)], at(picture, 0, x, y))
                    << x << "," << y;
            }
            inked += at(picture, 0, x, y) > 160;
        }
    EXPECT_GT(inked, 5);
}

TEST_F(DejaVuSans, SavedPictureWithText)
{
    fixtures::TempDir dir;
    Picture picture(rect_size_t{160, 90}, AV_PIX_FMT_YUV420P);
    picture.fillWithRGB(128, 128, 128);
    renderer.setFontColor(Color(255, 255, 255, 255));
    renderer.setBackgroundColor(Color(0, 0, 0, 255));
    renderer.setPadding(4, 2, 4, 2);
    const std::string caption = "Hello, World";
    const point_t at0{20, 30};
    const rect_size_t box = renderer.getTextSize(caption);
    renderer.drawTo(picture, caption, at0);
    const std::string path = dir.file("text.png");
    savePicture(picture, path);
    EXPECT_EQ("png", fixtures::probeVideo(path, "codec_name"));

    Picture saved = loadPicture(path);
    ASSERT_EQ(AV_PIX_FMT_RGB24, saved.format());
    int outsideOff = 0, dark = 0, bright = 0, inside = 0;
    for (int y = 0; y < saved.height(); ++y)
        for (int x = 0; x < saved.width(); ++x) {
            const int g = at(saved, 0, 3 * x + 1, y);
            const bool in
                = x >= at0.x && x < at0.x + box.width && y >= at0.y && y < at0.y + box.height;
            if (!in) {
                outsideOff += std::abs(g - 128) > 2;
                continue;
            }
            ++inside;
            dark += g < 20;
            bright += g > 235;
        }
    EXPECT_EQ(0, outsideOff);
    // Mostly the black box, a good share of white strokes, nothing grey left.
    EXPECT_GT(dark, inside / 2);
    EXPECT_GT(bright, inside / 20);
    EXPECT_LT(bright, inside / 2);
}

} // namespace
