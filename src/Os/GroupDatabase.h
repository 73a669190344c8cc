#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Os {

// Looks groups up in the system's group database (files, or whatever nsswitch names).
class GroupDatabase {
public:
    static std::optional<gid_t> groupIdByName(const std::string& groupName);
};

}  // namespace Os
