#pragma once

#include <grp.h>
#include <unistd.h>

namespace QuillmereTest {

// The user and group "nobody": an ordinary user, for code that acts otherwise as root.
constexpr uid_t kNobody = 65534;

// Makes this (forked) process nobody for good; false when it could not.
inline bool becomeNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

}  // namespace QuillmereTest
