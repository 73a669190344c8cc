/*
 * Turns the exit status and output of a pkexec run into the reason nothing was run, and that
 * reason into a sentence for the log.
 */
#include "Platform/ElevationRefusal.h"

namespace ElevationRefusals {

// The status decides first, and the output is looked at only for 127. A program run through pkexec
// must keep 126 and 127 out of its own exit codes, as they would be read here as a refusal.
ElevationRefusal fromPkexec(int exitStatus, const std::string& output) {
    if (exitStatus == kDismissedExitStatus) return ElevationRefusal::Dismissed;
    if (exitStatus != kRefusedExitStatus) return ElevationRefusal::None;
    // pkexec's own words, which it does not translate.
    return output.find("Not authorized") != std::string::npos ? ElevationRefusal::NotAuthorized
                                                              : ElevationRefusal::CouldNotAsk;
}

const char* describe(ElevationRefusal refusal) {
    switch (refusal) {
        case ElevationRefusal::Dismissed:
            return "User cancelled elevation request.";
        case ElevationRefusal::NotAuthorized:
            return "Elevation request was not authorized.";
        case ElevationRefusal::CouldNotAsk:
            return "Elevation could not be requested: no authentication agent could ask for approval.";
        case ElevationRefusal::TimedOut:
            return "Elevation request was not answered in time.";
        case ElevationRefusal::ElevatorFailed:
            return "Elevation could not be requested: pkexec could not be started.";
        case ElevationRefusal::None:
            break;
    }
    // Reached for None only.
    return "Elevation was not refused.";
}

}  // namespace ElevationRefusals
