#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The frame of the helper's command socket, the same in both directions: a 4-byte little-endian byte
// count, then that many bytes of UTF-16LE text without a terminating NUL.
class PipeFrame {
public:
    static constexpr std::size_t kHeaderBytes = 4;
    static constexpr std::uint32_t kMaxPayloadBytes = 1048576;

    enum class LengthProblem { None, Empty, TooLarge, Odd };

    static LengthProblem checkLength(std::uint32_t payloadBytes);
    // Reads the count from the first kHeaderBytes bytes of header.
    static std::uint32_t readLength(std::string_view header);
    // Header and payload, ready to write.
    static std::string encode(const std::u16string& text);
    // payload must hold an even number of bytes.
    static std::u16string decodeText(std::string_view payload);
    // Every high surrogate followed by a low one, and no low surrogate on its own.
    static bool isWellFormedUtf16(const std::u16string& text);
};
