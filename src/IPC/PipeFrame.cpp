/*
 * Turns UTF-16 text into length-prefixed frames and back, and judges payload lengths and surrogate
 * pairs. Bytes are placed by shifts, so the layout does not depend on the machine's byte order. A
 * reader takes the header first, checks the length it holds, and only then fetches and decodes
 * that many bytes.
 */
#include "IPC/PipeFrame.h"

PipeFrame::LengthProblem PipeFrame::checkLength(std::uint32_t payloadBytes) {
    if (payloadBytes == 0) return LengthProblem::Empty;
    if (payloadBytes > kMaxPayloadBytes) return LengthProblem::TooLarge;
    if (payloadBytes % 2 != 0) return LengthProblem::Odd;
    return LengthProblem::None;
}

std::uint32_t PipeFrame::readLength(std::string_view header) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kHeaderBytes; ++i) {
        // The unsigned cast keeps a byte from 0x80 up from spreading its sign over the higher
        // bytes. The bytes 2C 01 00 00 give 44 + 256 = 300.
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    }
    return length;
}

std::string PipeFrame::encode(const std::u16string& text) {
    const auto payloadBytes = static_cast<std::uint32_t>(text.size() * 2);
    std::string frame;
    frame.reserve(kHeaderBytes + payloadBytes);
    for (std::size_t i = 0; i < kHeaderBytes; ++i) frame.push_back(static_cast<char>((payloadBytes >> (8 * i)) & 0xFF));
    for (char16_t unit : text) {
        frame.push_back(static_cast<char>(unit & 0xFF));
        frame.push_back(static_cast<char>(unit >> 8));
    }
    return frame;
}

std::u16string PipeFrame::decodeText(std::string_view payload) {
    std::u16string text;
    text.reserve(payload.size() / 2);
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(payload[i]) |
                                             (static_cast<unsigned char>(payload[i + 1]) << 8)));
    }
    return text;
}

bool PipeFrame::isWellFormedUtf16(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            // Steps over the low half, which the first test would reject if it were visited alone.
            ++i;
        }
    }
    return true;
}
