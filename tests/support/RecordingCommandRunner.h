#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Os/ICommandRunner.h"

namespace QuillmereTest {

// A command runner that runs nothing: it records each command line (arguments joined by blanks, and the
// standard input after " <<< " when there is one) and answers from rules. A command whose line contains a
// failing rule's text exits with 1; otherwise it succeeds with the output of the first matching answer.
class RecordingCommandRunner : public Os::ICommandRunner {
public:
    Os::CommandResult run(const std::vector<std::string>& argv, const Os::CommandOptions& options) override {
        std::string line;
        for (const auto& argument : argv) line += (line.empty() ? "" : " ") + argument;
        if (!options.input.empty()) line += " <<< " + options.input;
        commands.push_back(line);
        Os::CommandResult result;
        result.started = true;
        result.exitCode = 0;
        for (const auto& [text, output] : failures) {
            if (line.find(text) != std::string::npos) {
                result.exitCode = 1;
                result.output = output;
                return result;
            }
        }
        for (const auto& [text, output] : answers) {
            if (line.find(text) != std::string::npos) {
                result.output = output;
                break;
            }
        }
        return result;
    }

    void fail(std::string text, std::string output = "failed") {
        failures.emplace_back(std::move(text), std::move(output));
    }
    void answer(std::string text, std::string output) { answers.emplace_back(std::move(text), std::move(output)); }
    // The recorded lines that contain the text.
    std::vector<std::string> matching(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : commands) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    std::vector<std::string> commands;

private:
    std::vector<std::pair<std::string, std::string>> failures;
    std::vector<std::pair<std::string, std::string>> answers;
};

}  // namespace QuillmereTest
