/*
 * Reads the product id from the VERSIONS file once, in the constructor, and then serves the stored
 * number. A missing file leaves it at -1, but a file without a usable id throws.
 */
#include <morcaps/capabilities.h>

#include <fstream>
#include <stdexcept>

namespace morcaps {

DeviceInfo::DeviceInfo(const std::string &root)
    : root_(root)
{
    const std::string path = root_ + "/etc/VERSIONS";
    std::ifstream in(path);
    if (!in.is_open())
        return;     // no file: a platform without a table

    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        // The first matching line wins, wherever in the line the key stands.
        if (line.find("DEVICEID=") != std::string::npos) {
            found = true;
            break;
        }
    }
    if (!found)
        throw std::out_of_range("no DEVICEID= line in " + path);
    const size_t quote = line.find('"');
    if (quote == std::string::npos)
        throw std::out_of_range("DEVICEID= line without a quoted value in " + path);

    // Strips the quotes at both ends: from DEVICEID="37" it takes "37" with its quotes, then
    // leaves 37.
    std::string value = line.substr(quote);
    while (!value.empty() && value.back() == '"')
        value.pop_back();
    value.erase(0, value.find_first_not_of('"'));

    try {
        // stoi stops at the first non-digit after the number, so 37abc counts as 37.
        productId_ = std::stoi(value);
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument("DEVICEID in " + path + " is not a number: " + value);
    } catch (const std::out_of_range &) {
        throw std::out_of_range("DEVICEID in " + path + " is out of range: " + value);
    }
}

int DeviceInfo::productId() const
{
    return productId_;
}

} // namespace morcaps
