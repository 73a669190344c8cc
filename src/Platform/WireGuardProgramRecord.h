#pragma once

#include <string>

namespace Os {
class StateFile;
}

// The WireGuard program installed with the helper, known by its SHA-256 in the helper's root-only state: the
// helper starts no other file in its place.
namespace WireGuardProgramRecord {

inline constexpr const char* kHashKey = "WireGuardProgramHash";

// Empty when the program may be started, else why not. Nothing recorded (a helper not installed by the
// program, started by hand or by a test) lets any program start.
std::string checkBeforeStart(const Os::StateFile& state, const std::string& programPath);

}  // namespace WireGuardProgramRecord
