#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Root's removal of what the program left in a user's home. The user owns every folder on the way and can change
// it at any moment: each is opened below the last without following a link, so this root process is pointed nowhere
// else, and only a regular file goes.
namespace HomeFileRemoval {

// The user's home from the user database; none (and the log says so) when it has no absolute one.
std::optional<std::string> homeOf(uid_t user);
// Removes home/folders.../name; a link or anything but a regular file is left, and the log says so.
void removeRegularFile(const std::string& home, const std::vector<std::string>& folders, const std::string& name);

}  // namespace HomeFileRemoval
