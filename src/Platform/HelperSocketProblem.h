#pragma once

#include <QString>
#include <string>

#include "Platform/HelperServiceLocations.h"

// Why this program cannot use the helper's command socket, in words a person can act on: the log and the
// helper's screen say the same.
namespace HelperSocketProblem {

enum class Kind {
    None,
    // The user is not in the helper's group.
    NotInGroup,
    // The user is in the group, but this login began before it was added.
    NotInGroupInThisLogin,
    // Permission denied for another reason.
    Refused,
    Missing,
    NobodyListens,
    NoAnswer,
    Other,
};

// Tries the socket as this process (its user and groups) and tells what stands in the way; errorNumber gets the
// connection's errno.
Kind diagnose(const HelperServiceLocations& places, int& errorNumber);
QString describe(Kind kind, const HelperServiceLocations& places, int errorNumber = 0);
// The description of what stands in the way now; empty when the socket takes a connection.
QString find(const HelperServiceLocations& places);

}  // namespace HelperSocketProblem
