#pragma once

#include <string>
#include <vector>

// The helper keeps requests, replies and interface names as UTF-16 text; handlers that work on 8-bit
// text use UTF-8.

// Throws std::range_error on text that is not well-formed UTF-16 (a lone surrogate).
std::string toUtf8(const std::u16string& text);
// Throws std::range_error on text that is not well-formed UTF-8.
std::u16string fromUtf8(const std::string& text);
std::vector<std::string> toUtf8Lines(const std::vector<std::u16string>& lines);

// Without leading and trailing blanks, tabs, CR and LF.
std::u16string trimWideWhitespace(const std::u16string& text);
// One line for a reply: CR, LF and TAB become blanks, runs of blanks one blank, no blank at either end.
// Text that is not UTF-8 gives an empty result.
std::u16string utf8ToSingleLineWide(const std::string& text);
