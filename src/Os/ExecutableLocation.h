#pragma once

#include <string>

namespace Os {

// Where the running program's own executable lives, so that programs shipped beside it are found there.
class ExecutableLocation {
public:
    // The absolute path of the running executable; empty when it cannot be read.
    static std::string path();
    // The directory of the running executable without a trailing slash; empty when it cannot be read.
    static std::string directory();
    // The absolute path of an executable file; false for a missing or non-executable file.
    static bool isExecutableFile(const std::string& path);
};

}  // namespace Os
