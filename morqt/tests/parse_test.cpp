/*
 * Checks the parsing of rectangles and sizes from text with two tables, each pairing a string with
 * the value expected, including the value malformed text gives.
 */
#include "parse.h"

#include <gtest/gtest.h>

TEST(Parse, Rectangles)
{
    struct Case {
        const char* text;
        QRectF expected;
    };
    // After the dash, x gives width and height while a comma gives the opposite corner, so
    // 10,20-310,220 is 300 wide and 200 high. Text that doesn't match completely gives the zero
    // rectangle.
    const Case cases[] = {
        {"10,20-300x200", QRectF(10, 20, 300, 200)},
        {"10,20-310,220", QRectF(10, 20, 300, 200)},
        {"0.5,0.5-0.25x0.25", QRectF(0.5, 0.5, 0.25, 0.25)},
        {".5,1-2x.75", QRectF(0.5, 1, 2, 0.75)},
        {"0.1,0.2-0.9,0.8", QRectF(0.1, 0.2, 0.8, 0.6)},
        {"", QRectF(0, 0, 0, 0)},
        {"-10,20-300x200", QRectF(0, 0, 0, 0)},
        {"+10,20-300x200", QRectF(0, 0, 0, 0)},
        {"10,20-300X200", QRectF(0, 0, 0, 0)},
        {"10,20-300x200 ", QRectF(0, 0, 0, 0)},
        {"10,20,300,200", QRectF(0, 0, 0, 0)},
        {"1.,2-3x4", QRectF(0, 0, 0, 0)},
        {"10,20-300x", QRectF(0, 0, 0, 0)},
        {"\u0661,2-3x4", QRectF(0, 0, 0, 0)}, // other digit scripts are not numbers here
    };
    for (const Case& c : cases) {
        const QRectF r = parse::stringToRectF(QString::fromUtf8(c.text));
        // Corner differences such as 0.8 - 0.2 aren't exact in binary, so nearly equal doubles
        // pass.
        EXPECT_DOUBLE_EQ(r.x(), c.expected.x()) << c.text;
        EXPECT_DOUBLE_EQ(r.y(), c.expected.y()) << c.text;
        EXPECT_DOUBLE_EQ(r.width(), c.expected.width()) << c.text;
        EXPECT_DOUBLE_EQ(r.height(), c.expected.height()) << c.text;
    }
}

TEST(Parse, Sizes)
{
    struct Case {
        const char* text;
        QSize expected;
    };
    // Anything but two parts around x gives -1,-1; a part that isn't a number counts as 0.
    const Case cases[] = {
        {"1920x1080", QSize(1920, 1080)}, {"1920X1080", QSize(-1, -1)}, {"1920x1080x2", QSize(-1, -1)},
        {"axb", QSize(0, 0)},             {"x", QSize(0, 0)},           {"", QSize(-1, -1)},
        {"640x", QSize(640, 0)},          {"-5x7", QSize(-5, 7)},       {" 8x9", QSize(8, 9)},
        {"0x10", QSize(0, 10)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse::stringToSize(QString::fromUtf8(c.text)), c.expected) << c.text;
}
