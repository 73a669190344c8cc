#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The group whose members may send the helper commands, made ready by the install: the group is created
// when missing and the user who asked for the install becomes a member. Changes go through the system's
// account tools (groupadd, usermod), never by editing the account files.
class HelperAccessGroup {
public:
    // The user the elevation ran for: pkexec's PKEXEC_UID, else sudo's SUDO_UID (pkexec clears the
    // environment it starts with, so a SUDO_UID beside PKEXEC_UID cannot come from the same request).
    // Absent for root itself, for a value that is no plain uid, and when neither is set (root ran the
    // install directly).
    static std::optional<uid_t> requestingUser();

    // Creates the group when missing and adds the user, when given; message says what was done or why not.
    static bool grant(const std::string& group, std::optional<uid_t> user, std::string& message);
};
