#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Root's removal of what the program left in a user's home. The user owns every folder on the way and can change
// it at any moment: each is opened below the last without following a link, so this root process is pointed nowhere
// else, and only a regular file goes. Nor does it leave the home's file system and mount: a folder on the way that is
// a mount point (an NFS share, a bind mount) leaves the file where it is.
namespace HomeFileRemoval {

// The user's home from the user database; none (and the log says so) when it has no absolute one.
std::optional<std::string> homeOf(uid_t user);
// Removes home/folders.../name; a link or anything but a regular file is left, and so is a file below a folder of
// another mount than the home's, and the log says so.
void removeRegularFile(const std::string& home, const std::vector<std::string>& folders, const std::string& name);

}  // namespace HomeFileRemoval
