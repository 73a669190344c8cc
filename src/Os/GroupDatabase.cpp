#include "Os/GroupDatabase.h"

#include <grp.h>

#include <cerrno>
#include <vector>

namespace Os {
namespace {

constexpr std::size_t kInitialGroupBufferBytes = 16384;
constexpr std::size_t kMaxGroupBufferBytes = std::size_t{1024} * 1024;

}  // namespace

std::optional<gid_t> GroupDatabase::groupIdByName(const std::string& groupName) {
    if (groupName.empty()) return std::nullopt;
    std::vector<char> buffer(kInitialGroupBufferBytes);
    while (true) {
        group entry{};
        group* found = nullptr;
        const int result = getgrnam_r(groupName.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // Groups with many members need a larger buffer.
        if (result == ERANGE && buffer.size() < kMaxGroupBufferBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result != 0 || found == nullptr) return std::nullopt;
        return found->gr_gid;
    }
}

}  // namespace Os
