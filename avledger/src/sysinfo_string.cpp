// std::string form of the status-board read.
#include "sysinfo.h"

#include <memory>

namespace sysinfo {

namespace {
// Closing goes through sysinfo_close, which flushes and drops the lock before fclose, so no return
// path of get_string leaves the key locked.
struct StreamCloser {
    void operator()(FILE* f) const { sysinfo_close(f); }
};
} // namespace

std::string get_string(std::string key, std::string def)
{
    std::unique_ptr<FILE, StreamCloser> f(sysinfo_open_read(key.c_str()));
    if (!f)
        return def;
    std::string text;
    if (fseek(f.get(), 0, SEEK_END) != 0)
        return text;
    long length = ftell(f.get());
    if (length <= 0 || fseek(f.get(), 0, SEEK_SET) != 0)
        return text;
    text.resize(static_cast<size_t>(length));
    // The second resize trims to the bytes fread delivered, so a short read leaves no zero
    // padding.
    text.resize(fread(&text[0], 1, text.size(), f.get()));
    return text;
}

} // namespace sysinfo
