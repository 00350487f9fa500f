#include <jsontree/object.h>

#include <boost/lexical_cast.hpp>

#include <string>

namespace jsontree {

// Walks the path one segment at a time rather than recursing, so a long
// path cannot exhaust the stack.
std::unique_ptr<object> object::query(std::string const& path)
{
    object* cur = this;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::string segment;
        while (pos < path.size()) {
            char c = path[pos];
            if (c == '.') {
                ++pos;
                if (segment.empty())
                    continue;
                break;
            }
            if (c == '[' && !segment.empty())
                break;
            segment += c;
            ++pos;
        }

        if (!segment.empty() && segment[0] == '[') {
            std::string digits;
            for (char c : segment)
                if (c != '[' && c != ']')
                    digits += c;
            cur = &(*cur)[boost::lexical_cast<unsigned int>(digits)];
        } else {
            cur = &(*cur)[segment];
        }
    }
    return std::unique_ptr<object>(new object(*cur));
}

}  // namespace jsontree
