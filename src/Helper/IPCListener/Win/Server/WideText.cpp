/*
 * Converts text between UTF-16 and UTF-8 one code point at a time and tidies whitespace. The
 * conversions are strict: malformed input throws std::range_error instead of being replaced or
 * skipped, so callers have to expect it. utf8ToSingleLineWide is the exception and returns empty
 * text for such input.
 */
#include "Helper/IPCListener/Win/Server/WideText.h"

#include <stdexcept>

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool isWideWhitespace(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }

// Picks the shortest form and splits the code point into groups of six bits from the right. U+20AC
// takes three bytes: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C, giving E2 82 AC. Surrogates are not
// checked here; toUtf8 has ruled them out.
void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    // Above the 16-bit range, the 20 bits left after subtracting 0x10000 are split in two halves.
    // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200
    // give DE00.
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

// Decodes one UTF-8 sequence starting at text[index]; advances index. Rejects overlong forms and surrogates.
char32_t decodeUtf8(const std::string& text, std::size_t& index) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be negative and
    // pass for ASCII in the test below.
    const auto lead = static_cast<unsigned char>(text[index]);
    int continuationCount;
    char32_t codePoint;
    char32_t minimum;
    if (lead < 0x80) {
        ++index;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        continuationCount = 1, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        continuationCount = 2, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        continuationCount = 3, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        // Reached by a stray continuation byte (0x80 to 0xBF) and by 0xF8 and above.
        throw std::range_error("invalid UTF-8 lead byte");
    }
    // Checked before the continuation bytes are read; the last one, at index + continuationCount,
    // must lie inside the text.
    if (index + continuationCount >= text.size()) {
        throw std::range_error("truncated UTF-8 sequence");
    }
    for (int i = 1; i <= continuationCount; ++i) {
        const auto next = static_cast<unsigned char>(text[index + i]);
        if ((next & 0xC0) != 0x80) throw std::range_error("invalid UTF-8 continuation byte");
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // `minimum` is the smallest value that needs this many bytes, so C0 80, which decodes to 0, is
    // refused as overlong.
    if (codePoint < minimum || codePoint > kMaxCodePoint || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        throw std::range_error("invalid UTF-8 code point");
    }
    // `index` moves only after the whole sequence has been accepted; a throw leaves it at the lead
    // byte.
    index += continuationCount + 1;
    return codePoint;
}

}  // namespace

std::string toUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // The low half of a valid pair is skipped below, so a low surrogate met here has no high
        // one before it.
        if (unit >= 0xDC00 && unit <= 0xDFFF) throw std::range_error("lone low surrogate in UTF-16 text");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                throw std::range_error("lone high surrogate in UTF-16 text");
            }
            // Joins the pair again: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is
            // U+1F600.
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
            continue;
        }
        appendUtf8(out, unit);
    }
    return out;
}

std::u16string fromUtf8(const std::string& text) {
    std::u16string out;
    // Enough for any input: up to three bytes become one unit, and four bytes become two.
    out.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) appendUtf16(out, decodeUtf8(text, index));
    return out;
}

std::vector<std::string> toUtf8Lines(const std::vector<std::u16string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) out.push_back(toUtf8(line));
    return out;
}

std::u16string trimWideWhitespace(const std::u16string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isWideWhitespace(text[begin])) ++begin;
    while (end > begin && isWideWhitespace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Folds each run of whitespace, line breaks included, into one space and drops it at both ends: "
// a\r\n\tb " becomes "a b". An empty result can therefore mean blank text as well as malformed
// UTF-8.
std::u16string utf8ToSingleLineWide(const std::string& text) {
    std::u16string wide;
    try {
        wide = fromUtf8(text);
    } catch (const std::range_error&) {
        return {};
    }
    std::u16string line;
    for (char16_t unit : wide) {
        if (isWideWhitespace(unit)) unit = u' ';
        // Skips a space at the start or after another space, so at most one is left at the end for
        // the loop below to remove.
        if (unit == u' ' && (line.empty() || line.back() == u' ')) continue;
        line.push_back(unit);
    }
    while (!line.empty() && line.back() == u' ') line.pop_back();
    return line;
}
