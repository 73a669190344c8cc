#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Os {

// Starts a program in a session of its own, so that it outlives this process, and watches it for a while. It
// writes where this process writes (the terminal or pipe of the first version's run), with SIGPIPE back at its
// default.
// It counts as started when it still runs after the grace period or ended with exit code 0 within it; a
// program that cannot be executed, or ends with another code or a signal within the grace period, did not
// start, and problem says how it ended.
struct ProgramStartOutcome {
    bool started = false;
    std::string problem;
};
ProgramStartOutcome startProgramAndWatch(const std::vector<std::string>& argv, std::chrono::milliseconds grace);

}  // namespace Os
