#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The entries that tie a user's desktop to this program: the quillmere:// link handler and the entry that starts
// it at sign-in. The uninstallation removes the ones of the user who asked for it, never root's in their place.
namespace UserDesktopEntries {

// This process's own user's entries, in its own folders.
void removeOwn();
// The user who asked for this elevated run through pkexec or sudo; none when root ran it for itself.
std::optional<uid_t> askingUser();
// As root, that user's entries in the default folders of their home (from the user database).
void removeForUser(uid_t user);
// The entries in the default folders below home, as root: no link below home is followed, and only a regular file
// is removed.
void removeInHome(const std::string& home);

}  // namespace UserDesktopEntries
