/*
 * Chooses the userspace WireGuard program and forms its command, passing either candidate through
 * commandFor so that the foreground flag is decided in one place.
 */
#include "Helper/IPCListener/Win/WireGuardProcess/WireGuardProgram.h"

#include <filesystem>

#include "Os/ExecutableLocation.h"
#include "Os/SystemToolPath.h"

namespace {

constexpr const char* kOwnProgramName = "quillmere-wireguard-go";
constexpr const char* kStockProgramName = "wireguard-go";
constexpr const char* kForegroundFlag = "-f";

}  // namespace

std::vector<std::string> WireGuardProgram::commandFor(const std::string& path) {
    // Compares the file name and not the path, so "/usr/bin/wireguard-go" gets the flag and
    // "quillmere-wireguard-go" in the same directory does not.
    if (std::filesystem::path(path).filename() == kStockProgramName) return {path, kForegroundFlag};
    return {path};
}

std::vector<std::string> WireGuardProgram::defaultCommand() {
    const std::string directory = Os::ExecutableLocation::directory();
    if (!directory.empty()) {
        const std::string own = directory + "/" + kOwnProgramName;
        if (Os::ExecutableLocation::isExecutableFile(own)) return commandFor(own);
    }
    const std::string stock = Os::SystemToolPath::resolve(kStockProgramName);
    if (stock.empty()) return {};
    return commandFor(stock);
}
