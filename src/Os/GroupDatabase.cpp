/*
 * Answers group questions from two sources: the system's user and group database, and the
 * credentials this process already has. The two can disagree, because a change in the database
 * does not alter running processes. A failed lookup gives the same answer as no match.
 */
#include "Os/GroupDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace Os {
namespace {

constexpr std::size_t kInitialGroupBufferBytes = 16384;
constexpr std::size_t kMaxGroupBufferBytes = std::size_t{1024} * 1024;
constexpr std::size_t kUserBufferBytes = 16384;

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
            // Grows from 16 KiB by doubling, at most six times, to 1 MiB; if that is still too
            // small, the group counts as absent.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result != 0 || found == nullptr) return std::nullopt;
        return found->gr_gid;
    }
}

bool GroupDatabase::userBelongsTo(uid_t userId, gid_t groupId) {
    std::vector<char> buffer(kUserBufferBytes);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(userId, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == groupId) return true;
    int count = 0;
    // With no room for results this call only sets count to the number of groups, which sizes the
    // vector for the second call.
    getgrouplist(found->pw_name, found->pw_gid, nullptr, &count);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 1)));
    // Fails when the list has outgrown the vector since the first call; the user then counts as
    // not belonging.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), groupId) != groups.end();
}

bool GroupDatabase::processHolds(gid_t groupId) {
    // Tested on its own because getgroups() need not include the effective group.
    if (getegid() == groupId) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int filled = getgroups(count, groups.data());
    return filled > 0 && std::find(groups.begin(), groups.begin() + filled, groupId) != groups.begin() + filled;
}

}  // namespace Os
