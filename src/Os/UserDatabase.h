#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Os {

// Looks users up in the system's user database (files, or whatever nsswitch names).
class UserDatabase {
public:
    static std::optional<std::string> nameById(uid_t userId);
};

}  // namespace Os
