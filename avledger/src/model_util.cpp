// Helpers shared by the inventory's model classes.
#include "model_util.h"

#include <cerrno>
#include <cstdlib>
#include <locale>
#include <stdexcept>

namespace sysinfo {
namespace detail {

const cfg::Node& child(const cfg::Node& node, const std::string& name)
{
    for (const auto& c : node.children) {
        if (c->name == name)
            return *c;
    }
    return cfg::Node::nullNode;
}

const std::string& valueOf(const cfg::Node& node, const std::string& key)
{
    return child(node, key).value;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    std::locale loc;
    for (std::string::size_type i = 0; i < a.size(); ++i) {
        if (std::toupper(a[i], loc) != std::toupper(b[i], loc))
            return false;
    }
    return true;
}

std::chrono::seconds timeSince(const std::string& stamp)
{
    // Whole seconds as integers first: a huge stamp converted to a
    // time_point would overflow the clock's representation.
    long t = std::strtol(stamp.c_str(), nullptr, 10);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    if (t <= 0 || t > now)
        return std::chrono::seconds(0);
    return std::chrono::seconds(now - t);
}

FullMatch::FullMatch(const std::string& expression)
    : re_(expression, boost::regex::extended | boost::regex::no_except)
{
}

FullMatch::Result FullMatch::test(const std::string& text) const
{
    if (!valid())
        return Failed;
    try {
        return boost::regex_match(text, re_) ? Match : NoMatch;
    } catch (const std::runtime_error&) {
        // Boost gives up on matches that grow too complex or too deep.
        return Failed;
    }
}

} // namespace detail
} // namespace sysinfo
