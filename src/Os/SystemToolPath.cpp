/*
 * Tries fixed directories in order and returns the first path that this process may execute.
 */
#include "Os/SystemToolPath.h"

#include <unistd.h>

#include <array>

namespace Os {
namespace {

constexpr std::array<const char*, 4> kSystemDirectories = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

}  // namespace

std::string SystemToolPath::resolve(const std::string& toolName) {
    // A slash could lead out of these directories, as in "../../tmp/tool".
    if (toolName.empty() || toolName.find('/') != std::string::npos) return {};
    for (const char* directory : kSystemDirectories) {
        std::string path = std::string(directory) + "/" + toolName;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace Os
