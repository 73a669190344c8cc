#pragma once

#include <string>
#include <vector>

#include "Os/CommandRunner.h"

namespace Os {

// The command runner behind an interface, so that classes which run system tools can be tested with a
// runner that records the argument vectors and answers with chosen results.
class ICommandRunner {
public:
    virtual ~ICommandRunner() = default;
    virtual CommandResult run(const std::vector<std::string>& argv, const CommandOptions& options) = 0;
};

}  // namespace Os
