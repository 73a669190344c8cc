#include "WireGuard/ConfLine.h"

#include "Utils/StringUtils.h"

namespace ConfigTypes {
namespace {

constexpr const char* kLineBlanks = " \t\r";

}  // namespace

std::string trimConfLine(const std::string& line) {
    auto first = line.find_first_not_of(kLineBlanks);
    if (first == std::string::npos) return {};
    auto last = line.find_last_not_of(kLineBlanks);
    return line.substr(first, last - first + 1);
}

std::optional<ConfEntry> parseConfEntry(const std::string& trimmedLine) {
    // A carriage return inside a line is no line of key and value: such a value could never be written back.
    if (!fitsOnConfLine(trimmedLine)) return std::nullopt;
    auto equals = trimmedLine.find('=');
    if (equals == std::string::npos) return std::nullopt;
    ConfEntry entry{StringUtils::trim(trimmedLine.substr(0, equals)),
                    StringUtils::trim(trimmedLine.substr(equals + 1))};
    if (entry.key.empty() || entry.value.empty()) return std::nullopt;
    return entry;
}

std::vector<std::string> splitConfList(const std::string& value) {
    auto items = StringUtils::split(value, ",");
    for (auto& item : items) item = StringUtils::trim(item);
    return items;
}

bool fitsOnConfLine(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

}  // namespace ConfigTypes
