#pragma once

#include <sys/types.h>

#include <string>

namespace Os {

// Creates a directory with its missing parents. Only the last component gets the given mode and, when
// the group exists, that group; a directory that already exists is left as it is.
class DirectoryCreator {
public:
    static bool createPath(const std::string& path, mode_t leafMode, const std::string& groupName, std::string& error);
    // Clears the permission bits of an existing directory that allowedMode does not hold.
    static bool limitMode(const std::string& path, mode_t allowedMode, std::string& error);
};

}  // namespace Os
