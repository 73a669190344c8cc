/*
 * Takes verdict and reason from one opened path; a path that cannot be opened counts as not
 * root-only.
 */
#include "Os/RootOnlyPath.h"

#include "Os/OpenedPath.h"

namespace Os {

bool RootOnlyPath::check(const std::string& path, std::string& reason) {
    std::string error;
    const auto opened = OpenedPath::open(path, error);
    if (!opened) {
        reason = error;
        return false;
    }
    reason = opened->whyNotRootOnly();
    return opened->rootOnly();
}

}  // namespace Os
