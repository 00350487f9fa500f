// Text values by text key, in byte-wise key order.
#pragma once

#include <map>
#include <ostream>
#include <string>

namespace mmffmpeg {

class Metadata {
public:
    bool hasKey(std::string key) const;
    // "" when absent.
    std::string getValue(std::string key) const;
    // Same as getValue; never inserts.
    std::string operator[](std::string key) const;
    void addValue(std::string key, std::string value);
    // Stores "true" or "false".
    void addValue(std::string key, bool value);
    // Keeps a string literal from choosing the bool overload.
    void addValue(std::string key, const char* value) { addValue(std::move(key), std::string(value)); }
    void removeValue(std::string key);

    const std::map<std::string, std::string>& values() const { return values_; }

private:
    std::map<std::string, std::string> values_;
};

// "key: value" lines in key order, no line end after the last.
std::ostream& operator<<(std::ostream& os, const Metadata& metadata);

} // namespace mmffmpeg
