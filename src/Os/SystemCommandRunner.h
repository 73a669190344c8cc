#pragma once

#include "Os/ICommandRunner.h"

namespace Os {

// Runs commands for real, through CommandRunner.
class SystemCommandRunner : public ICommandRunner {
public:
    CommandResult run(const std::vector<std::string>& argv, const CommandOptions& options) override;
};

}  // namespace Os
