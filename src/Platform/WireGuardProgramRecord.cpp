/*
 * Compares the SHA-256 of a program file with the one kept in the helper's state and turns a
 * mismatch into a message naming the path.
 */
#include "Platform/WireGuardProgramRecord.h"

#include "Os/StateFile.h"
#include "Platform/FileSha256.h"

namespace WireGuardProgramRecord {

std::string checkBeforeStart(const Os::StateFile& state, const std::string& programPath) {
    const auto recorded = state.read(kHashKey);
    if (!recorded) return {};
    if (sha256HexOfFile(programPath) != *recorded) {
        return programPath + " is not the WireGuard program installed with the helper";
    }
    return {};
}

}  // namespace WireGuardProgramRecord
