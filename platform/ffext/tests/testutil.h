// Temporary folders for the container tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Creates a uniquely named directory under the system's temporary path when constructed and
// deletes it with everything inside when destroyed, so files obtained through it last only as long
// as the object.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ffext-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
