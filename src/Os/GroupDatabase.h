#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Os {

// Looks groups up in the system's group database (files, or whatever nsswitch names).
class GroupDatabase {
public:
    static std::optional<gid_t> groupIdByName(const std::string& groupName);
    // Whether the database puts the user in the group (as its primary group or a member): what a new login gets.
    static bool userBelongsTo(uid_t userId, gid_t groupId);
    // Whether this process holds the group, effective or supplementary: what its login was given.
    static bool processHolds(gid_t groupId);
};

}  // namespace Os
