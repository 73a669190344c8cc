#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The words of a request after its command prefix, separated by any run of blanks, tabs, CR or LF.
// A missing word reads as empty text, a missing or unreadable number as 0.
class RequestArguments {
public:
    explicit RequestArguments(std::u16string text);

    bool atEnd() const;
    std::u16string nextWord();
    std::uint16_t nextPort();
    std::int32_t nextInt();
    std::vector<std::u16string> remainingWords();

    // The configuration lines of SET_CONFIGURATION and SET_INCREMENTAL_CONFIGURATION: the interface name,
    // then every line up to each line feed. The incremental form trims the name and each line; both remove
    // the carriage returns at a line's end and drop lines that are then empty.
    struct ConfigurationLines {
        std::u16string interfaceName;
        std::vector<std::u16string> lines;
    };
    static ConfigurationLines configurationLines(const std::u16string& text, bool trimLines);

private:
    void skipSeparators();

    std::u16string text_;
    std::size_t position_ = 0;
};
