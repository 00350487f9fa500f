// Helpers shared by the inventory's model classes.
#pragma once

#include <cfg/node.h>

#include <boost/regex.hpp>

#include <chrono>
#include <string>

namespace sysinfo {
namespace detail {

// The direct child of that exact name, or nullNode. Never a path: a name
// holding '/' cannot reach another section, and nothing is created.
const cfg::Node& child(const cfg::Node& node, const std::string& name);
const std::string& valueOf(const cfg::Node& node, const std::string& key);

// Case-insensitive equality, upper-casing through the global locale.
bool equalsIgnoringCase(const std::string& a, const std::string& b);

// The seconds since the decimal epoch time in the board key's text; 0 for no
// number, 0 or a time in the future.
std::chrono::seconds timeSince(const std::string& stamp);

// A POSIX extended expression tested for full matches. Compile errors and
// matches too complex to finish are reported, not thrown.
class FullMatch {
public:
    enum Result { NoMatch, Match, Failed };

    explicit FullMatch(const std::string& expression);
    bool valid() const { return re_.status() == 0; }
    Result test(const std::string& text) const;

private:
    boost::regex re_;
};

} // namespace detail
} // namespace sysinfo
