// Readers of the recorder's option values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// "1.5G", "10m", "512k", "4000": bytes. False for unreadable or negative text.
bool parseSizeLimit(const std::string& text, uint64_t* bytes);
// "90", "1:30", "0:1:30": seconds. False for unreadable or negative text.
bool parseTimeLimit(const std::string& text, int32_t* seconds);
// "key=value" items; one item with an empty key or value drops them all.
std::shared_ptr<std::map<std::string, std::string>> parseMetadata(const std::vector<std::string>& items);
// A file prefix or extension becomes part of a file name: no "/" and no
// leading "." (which would hide the file or climb out of the directory).
bool isSafeNamePart(const std::string& text);
