#pragma once

#include <optional>
#include <string>
#include <vector>

// Line-level reading of WireGuard .conf text, shared by the tunnel and the single-peer readers;
// the UAPI parser shares the key and value pair.
namespace ConfigTypes {

struct ConfEntry {
    std::string key;
    std::string value;
};

// Strips blanks, tabs and a carriage return left by CRLF line ends.
std::string trimConfLine(const std::string& line);
// "key = value": the key before the first "=", the value after it, both without surrounding white
// space; none when there is no "=", no key or no value, or when the line holds a carriage return.
std::optional<ConfEntry> parseConfEntry(const std::string& trimmedLine);
// "a, b" and "a,b" both give {"a", "b"}; empty items are kept.
std::vector<std::string> splitConfList(const std::string& value);
// No line feed and no carriage return: a value with either would be read back as lines of its own.
bool fitsOnConfLine(const std::string& value);

}  // namespace ConfigTypes
