#pragma once

#include <string>

namespace Os {

// Where a system tool lives: only the system's own directories are searched, never PATH, so that a root
// process runs the tool the system installed.
class SystemToolPath {
public:
    // The absolute path of the executable, or empty when none of the system directories has it.
    static std::string resolve(const std::string& toolName);
};

}  // namespace Os
