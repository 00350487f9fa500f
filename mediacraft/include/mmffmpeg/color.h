// RGBA colour, read from and written as text.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace mmffmpeg {

struct Color {
    int32_t red = 0;
    int32_t green = 0;
    int32_t blue = 0;
    int32_t alpha = 255;

    Color() = default;
    constexpr Color(int32_t r, int32_t g, int32_t b, int32_t a) : red(r), green(g), blue(b), alpha(a) {}
    // Anything av_parse_color takes (names, #RRGGBB[AA], 0xRRGGBB[AA], "random",
    // "@alpha"). Throws std::runtime_error "Can not parse color value <text>".
    explicit Color(const std::string& text);

    bool operator==(const Color& o) const
    {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
    bool operator!=(const Color& o) const { return !(*this == o); }
};

// "#rrggbbaa" in lower case.
std::ostream& operator<<(std::ostream& os, const Color& color);
// One word, parsed as Color(word); a failed read leaves the colour unchanged.
std::istream& operator>>(std::istream& is, Color& color);

} // namespace mmffmpeg
