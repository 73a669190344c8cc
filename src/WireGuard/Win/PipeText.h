#pragma once

#include <QString>
#include <string>

// Everything that crosses the helper's socket is ASCII: requests are widened byte by byte and replies keep the
// low byte of each unit. Only texts meant for people are converted as UTF-16.
namespace WireGuard::PipeText {

inline std::u16string widen(const std::string& text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (const char character : text) wide.push_back(static_cast<unsigned char>(character));
    return wide;
}

inline std::string narrow(const std::u16string& text) {
    std::string narrowed;
    narrowed.reserve(text.size());
    for (const char16_t unit : text) narrowed.push_back(static_cast<char>(unit & 0xFF));
    return narrowed;
}

inline std::string toUtf8(const std::u16string& text) { return QString::fromStdU16String(text).toStdString(); }

}  // namespace WireGuard::PipeText
