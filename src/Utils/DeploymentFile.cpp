/*
 * Reads an INI file into a flat map of strings: load fetches the text, parse builds the keys line
 * by line, and value looks one up. A file that cannot be opened gives an empty object, and lines
 * without a usable key are skipped without a report.
 */
#include "Utils/DeploymentFile.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Bounds what a wrong path (a device, a huge file) can cost.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// The carriage return counts as a blank because the file is read in binary mode, where a CRLF line
// keeps it after getline.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string DeploymentFile::path() {
    const char* fromEnvironment = std::getenv(kPathVariable);
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : kDefaultPath;
}

DeploymentFile DeploymentFile::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::string text(kMaxFileBytes, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to the bytes really read; a file above 1 MiB is parsed up to that point.
    text.resize(static_cast<std::size_t>(file.gcount()));
    return parse(text);
}

DeploymentFile DeploymentFile::parse(const std::string& text) {
    DeploymentFile file;
    std::istringstream lines(text);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            section = close == std::string::npos ? std::string() : trimmed(line.substr(1, close - 1));
            // Qt writes top-level keys under [General].
            if (section == "General") section.clear();
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, equals));
        if (key.empty()) continue;
        std::string value = trimmed(line.substr(equals + 1));
        // The size check keeps a lone quote, which is both first and last character, from being
        // stripped.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Servers under [Stun] becomes "Stun/Servers"; a repeated key keeps its last value.
        file.values_[section.empty() ? key : section + "/" + key] = value;
    }
    return file;
}

std::optional<std::string> DeploymentFile::value(const std::string& key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}
