/*
 * A string map with printing. getValue returns an empty string for an absent key, so only hasKey
 * tells that from a stored empty value.
 */
#include <mmffmpeg/metadata.h>

#include <utility>

namespace mmffmpeg {

bool Metadata::hasKey(std::string key) const { return values_.count(key) != 0; }

std::string Metadata::getValue(std::string key) const
{
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

std::string Metadata::operator[](std::string key) const { return getValue(std::move(key)); }

void Metadata::addValue(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }

// The explicit std::string matters: a bare literal would convert to bool and call this overload
// again.
void Metadata::addValue(std::string key, bool value) { addValue(std::move(key), std::string(value ? "true" : "false")); }

void Metadata::removeValue(std::string key) { values_.erase(key); }

std::ostream& operator<<(std::ostream& os, const Metadata& metadata)
{
    bool first = true;
    for (const auto& entry : metadata.values()) {
        // Separating before each later entry leaves no trailing newline.
        if (!first)
            os << std::endl;
        os << entry.first << ": " << entry.second;
        first = false;
    }
    return os;
}

} // namespace mmffmpeg
