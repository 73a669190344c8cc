#pragma once

#include <string>

// Why pkexec did not run the program it was asked to: it exits 126 when the person dismissed the approval prompt,
// and 127 when polkit refused the request ("Not authorized") or nobody could be asked (no authentication agent,
// no polkit); it says which on its error output. TimedOut: no answer came within the caller's limit (an agent may
// well have asked); ElevatorFailed: pkexec is missing or could not be started.
enum class ElevationRefusal { None, Dismissed, NotAuthorized, CouldNotAsk, TimedOut, ElevatorFailed };

namespace ElevationRefusals {

inline constexpr int kDismissedExitStatus = 126;
inline constexpr int kRefusedExitStatus = 127;

// None for any other exit status: the program ran and that was its own.
ElevationRefusal fromPkexec(int exitStatus, const std::string& output);
// One sentence for the log.
const char* describe(ElevationRefusal refusal);

}  // namespace ElevationRefusals
