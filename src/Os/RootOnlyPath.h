#pragma once

#include <string>

namespace Os {

// Whether only root can change what a path names: the file itself and every directory on the way to it
// are owned by root and writable by nobody else. A root-owned sticky directory (/tmp) may be writable by
// all on the way, since nobody else can rename or remove a root-owned entry in it. A link on the way, even one
// root made, fails: the path is judged as the kernel walks it (OpenedPath), never by a resolved text.
class RootOnlyPath {
public:
    // reason says which component failed and why.
    static bool check(const std::string& path, std::string& reason);
};

}  // namespace Os
