// Output formatters of the lister: tab text for scripts, JSON for the web pages.
#pragma once

#include "reclist.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace reclist {

class Formatter {
public:
    virtual ~Formatter() = default;
    virtual void contentType(std::ostream& os) = 0;
    virtual void header(std::ostream& os, const std::string& storageId, uint64_t total, uint64_t position,
                        uint64_t count, uint64_t anchorStart, uint64_t anchorIno) = 0;
    virtual void footer(std::ostream& os) {}
    virtual void entry(std::ostream& os, const FileEntry& e) = 0;
};

class TabFormatter : public Formatter {
public:
    void contentType(std::ostream& os) override;
    void header(std::ostream& os, const std::string& storageId, uint64_t total, uint64_t position, uint64_t count,
                uint64_t anchorStart, uint64_t anchorIno) override;
    void entry(std::ostream& os, const FileEntry& e) override;

private:
    std::string line_; // one entry, written at once
};

class JsonFormatter : public Formatter {
public:
    void contentType(std::ostream& os) override;
    void header(std::ostream& os, const std::string& storageId, uint64_t total, uint64_t position, uint64_t count,
                uint64_t anchorStart, uint64_t anchorIno) override;
    void footer(std::ostream& os) override;
    void entry(std::ostream& os, const FileEntry& e) override;

private:
    bool first_ = true;
    uint64_t prevStart_ = 0;
    std::string line_; // one entry, written at once
};

// Text as the inside of a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string jsonEscape(const std::string& text);

// The text without an unfinished UTF-8 character at its end (left by a cut).
std::string cutAtCharacter(const std::string& text);

// Display name of a recording without a title: user prefix (or prefix), "_", local start time.
std::string fallbackName(const std::string& fileName, uint64_t start);

} // namespace reclist
