/*
 * Finds a user's login name by id through getpwuid_r, giving no value when the user is unknown or
 * the lookup fails.
 */
#include "Os/UserDatabase.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace Os {
namespace {

constexpr std::size_t kInitialUserBufferBytes = 4096;
constexpr std::size_t kMaxUserBufferBytes = std::size_t{1024} * 1024;

}  // namespace

std::optional<std::string> UserDatabase::nameById(uid_t userId) {
    std::vector<char> buffer(kInitialUserBufferBytes);
    while (true) {
        passwd entry{};
        passwd* found = nullptr;
        const int result = getpwuid_r(userId, &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 4096 bytes up to 1 MiB; an ERANGE at that size ends the search
        // without a name.
        if (result == ERANGE && buffer.size() < kMaxUserBufferBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result != 0 || found == nullptr) return std::nullopt;
        return std::string(found->pw_name);
    }
}

}  // namespace Os
