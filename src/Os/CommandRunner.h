#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Os {

struct CommandResult;

struct CommandOptions {
    // Guards against a command that hangs, not against slow input: while there is input to give, the command
    // must take some of it within the limit (time spent waiting for `inputSource` never counts); once the input
    // has ended, or when there is none, it must finish within the limit.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::size_t maxOutputBytes = 1024 * 1024;
    // Written to the child's standard input, which is then closed; empty means /dev/null.
    std::string input;
    // Asked for more input each time the child has taken all it was given, after `input`: an empty text ends
    // the input, none abandons the command (the child is killed). It may block until it has more. What it gives
    // must stay valid until it is asked again, so that large input is never copied.
    std::function<std::optional<std::string_view>()> inputSource;
    // Standard error into errorOutput instead of interleaved into output (each bounded by maxOutputBytes).
    bool separateErrorOutput = false;
    // When set, the limit runs only once the child has written this line on its output: before it, the child
    // may be waiting for a person (an elevator's approval prompt) for as long as that takes.
    std::string limitStartsAtLine;
    // Called once, on a thread of the runner's, with how a child that could not be ended at the limit (leftRunning)
    // ended in the end. It may run long after the run returned: it must hold what it uses.
    std::function<void(const CommandResult& end)> whenLeftRunningEnds;
};

struct CommandResult {
    bool started = false;
    int exitCode = -1;  // valid when the child exited on its own
    int signal = 0;     // the signal that ended the child, 0 when it exited
    bool timedOut = false;
    bool inputAbandoned = false;
    bool outputTruncated = false;
    // The child was still running at the limit and could not be ended: it runs as another user (a set-uid elevator
    // made it root). The run returned at the limit all the same; the child is collected, its output read and dropped,
    // once it ends.
    bool leftRunning = false;
    std::string output;       // standard output and standard error, interleaved as written
    std::string errorOutput;  // standard error, when the options asked for it apart
    std::string error;        // why the child could not be started or waited for

    bool succeeded() const { return started && !timedOut && !inputAbandoned && signal == 0 && exitCode == 0; }
    // One line for logs: exit code, signal, time-out or start failure.
    std::string describe() const;
};

// Runs a program from an argument vector (never through a shell), in its own process group,
// with a time limit after which the whole group is killed (or, when it cannot be, left running), and with bounded
// captured output.
// The program is looked up in PATH when argv[0] has no slash.
class CommandRunner {
public:
    static CommandResult run(const std::vector<std::string>& argv, const CommandOptions& options = {});
};

}  // namespace Os
