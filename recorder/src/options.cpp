/*
 * Turns option text into numbers and tag maps, and vets text meant for file names. The functions
 * share no state, and the two number readers set their output only on success, so a refused value
 * leaves the caller's variable as it was.
 */
#include "options.h"

#include <cmath>
#include <cstdio>
#include <cstring>

bool parseSizeLimit(const std::string& text, uint64_t* bytes)
{
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%.63s", text.c_str());
    double multiplier = 1;
    // The number ends at the unit letter and the rest is ignored, so "1.5GB" reads as 1.5 times
    // 1073741824, giving 1610612736.
    char* unit = strpbrk(buffer, "Gg");
    if (unit) {
        multiplier = double(1u << 30);
    } else if ((unit = strpbrk(buffer, "Mm"))) {
        multiplier = double(1u << 20);
    } else if ((unit = strpbrk(buffer, "Kk"))) {
        multiplier = double(1u << 10);
    }
    if (unit)
        *unit = '\0';
    float number = 0;
    char extra;
    // A second conversion means text is left after the number: "12x" yields two and is refused.
    if (sscanf(buffer, "%f %c", &number, &extra) != 1 || !std::isfinite(number) || number < 0)
        return false;
    const double size = multiplier * double(number);
    // Beyond 64 bits the conversion would be undefined.
    if (size >= 18446744073709551616.0)
        return false;
    *bytes = uint64_t(size);
    return true;
}

bool parseTimeLimit(const std::string& text, int32_t* seconds)
{
    long a = 0, b = 0, c = 0;
    const int n = sscanf(text.c_str(), "%li:%li:%li", &a, &b, &c);
    // Keeps the arithmetic below in range; larger totals fail anyway.
    const long limit = 100000000;
    if (n < 1 || std::labs(a) > limit || std::labs(b) > limit || std::labs(c) > limit)
        return false;
    // Fields count from the right: "1:30" is 1 * 60 + 30 = 90.
    long total = n == 1 ? a : n == 2 ? a * 60 + b : a * 3600 + b * 60 + c;
    if (total < 0 || total > INT32_MAX)
        return false;
    *seconds = int32_t(total);
    return true;
}

std::shared_ptr<std::map<std::string, std::string>> parseMetadata(const std::vector<std::string>& items)
{
    auto map = std::make_shared<std::map<std::string, std::string>>();
    for (const std::string& item : items) {
        size_t eq = item.find('=');
        std::string key = eq == std::string::npos ? item : item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        // An item without "=" has an empty value, so it clears the map too.
        if (key.empty() || value.empty()) {
            map->clear();
            break;
        }
        // emplace keeps the first value of a repeated key.
        map->emplace(key, value);
    }
    return map;
}

bool isSafeNamePart(const std::string& text)
{
    return text.find('/') == std::string::npos && (text.empty() || text[0] != '.');
}
