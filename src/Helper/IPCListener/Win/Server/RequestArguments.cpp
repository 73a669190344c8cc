/*
 * Reads a request's arguments from left to right with a cursor that each next call moves past one
 * word. Numbers are read as words first and then checked as a whole, so an unreadable one still
 * uses up its word and the following arguments keep their places. configurationLines uses a reader
 * for the interface name only and then splits the rest by line feeds, because blanks inside a line
 * must survive.
 */
#include "Helper/IPCListener/Win/Server/RequestArguments.h"

#include <limits>

#include "Helper/IPCListener/Win/Server/WideText.h"

namespace {

bool isSeparator(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }

bool isDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// The whole word as a decimal number within [minimum, maximum], or 0.
long long wordAsNumber(const std::u16string& word, long long minimum, long long maximum) {
    std::size_t index = 0;
    bool negative = false;
    // One leading sign is accepted. A sign alone, like an empty word, leaves no digits and gives
    // 0.
    if (index < word.size() && (word[index] == u'-' || word[index] == u'+')) negative = word[index++] == u'-';
    if (index == word.size()) return 0;
    long long value = 0;
    for (; index < word.size(); ++index) {
        if (!isDigit(word[index])) return 0;
        value = value * 10 + (word[index] - u'0');
        // Stops long digit strings before `value` can overflow. The bound is the width of the
        // range, not `maximum`, so that the magnitude of a negative minimum passes: for 32-bit
        // integers 2147483648 is let through here, and "-2147483648" is then accepted below while
        // "2147483648" gives 0.
        if (value > maximum - minimum) return 0;
    }
    if (negative) value = -value;
    return value < minimum || value > maximum ? 0 : value;
}

}  // namespace

RequestArguments::RequestArguments(std::u16string text) : text_(std::move(text)) {}

void RequestArguments::skipSeparators() {
    while (position_ < text_.size() && isSeparator(text_[position_])) ++position_;
}

// Looks ahead without moving the cursor; trailing separators alone count as the end.
bool RequestArguments::atEnd() const {
    std::size_t index = position_;
    while (index < text_.size() && isSeparator(text_[index])) ++index;
    return index >= text_.size();
}

std::u16string RequestArguments::nextWord() {
    skipSeparators();
    const std::size_t start = position_;
    while (position_ < text_.size() && !isSeparator(text_[position_])) ++position_;
    return text_.substr(start, position_ - start);
}

std::uint16_t RequestArguments::nextPort() {
    // "70000" and "-1" both fall outside 0 to 65535 and give 0, so the cast never cuts a value
    // short.
    return static_cast<std::uint16_t>(wordAsNumber(nextWord(), 0, std::numeric_limits<std::uint16_t>::max()));
}

std::int32_t RequestArguments::nextInt() {
    return static_cast<std::int32_t>(
        wordAsNumber(nextWord(), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::vector<std::u16string> RequestArguments::remainingWords() {
    std::vector<std::u16string> words;
    while (!atEnd()) words.push_back(nextWord());
    return words;
}

// For "tun0\na=1\r\n\nb=2" the name is "tun0" and the lines are "a=1" and "b=2": the empty rest of
// the first line and the blank line are dropped. Without `trimLines`, blanks around a line are
// kept.
RequestArguments::ConfigurationLines RequestArguments::configurationLines(const std::u16string& text, bool trimLines) {
    RequestArguments reader(text);
    ConfigurationLines result;
    result.interfaceName = reader.nextWord();
    if (trimLines) result.interfaceName = trimWideWhitespace(result.interfaceName);
    // The first line is the rest of the interface name's own line, normally empty.
    std::size_t start = reader.position_;
    while (start < text.size()) {
        const auto end = text.find(u'\n', start);
        std::u16string line = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (trimLines) line = trimWideWhitespace(line);
        // A CR left at a line's end would read as an empty line to the tunnel process and end its set early.
        while (!line.empty() && line.back() == u'\r') line.pop_back();
        if (!line.empty()) result.lines.push_back(std::move(line));
        // The last line needs no line feed; leaving here also keeps npos + 1 from wrapping `start`
        // back to 0.
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return result;
}
