/*
 * Converts colours to and from text. Parsing is left to av_parse_color and throws on text it does
 * not know; printing gives a '#' and two lower-case hex digits for each of red, green, blue and
 * alpha.
 */
#include <mmffmpeg/color.h>

#include <iomanip>
#include <stdexcept>

extern "C" {
#include <libavutil/parseutils.h>
}

namespace mmffmpeg {

Color::Color(const std::string& text) : red(0), green(0), blue(0), alpha(255)
{
    uint8_t rgba[4] = {0, 0, 0, 255};
    if (av_parse_color(rgba, text.c_str(), int(text.size()), nullptr) < 0)
        throw std::runtime_error("Can not parse color value " + text);
    red = rgba[0];
    green = rgba[1];
    blue = rgba[2];
    alpha = rgba[3];
}

std::ostream& operator<<(std::ostream& os, const Color& color)
{
    std::ios_base::fmtflags flags = os.flags();
    char fill = os.fill();
    os << '#' << std::hex << std::nouppercase << std::setfill('0');
    // The width lasts for one output, so it is set again for each component; 10 prints as 0a.
    for (int32_t component : {color.red, color.green, color.blue, color.alpha})
        os << std::setw(2) << component;
    os.flags(flags);
    os.fill(fill);
    return os;
}

std::istream& operator>>(std::istream& is, Color& color)
{
    std::string word;
    if (is >> word)
        color = Color(word);
    return is;
}

} // namespace mmffmpeg
