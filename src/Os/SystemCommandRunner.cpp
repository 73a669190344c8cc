/*
 * Passes the command and its options to CommandRunner unchanged.
 */
#include "Os/SystemCommandRunner.h"

namespace Os {

CommandResult SystemCommandRunner::run(const std::vector<std::string>& argv, const CommandOptions& options) {
    return CommandRunner::run(argv, options);
}

}  // namespace Os
