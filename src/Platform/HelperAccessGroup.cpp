/*
 * Finds out which user asked for the elevated install and makes that user a member of the helper's
 * group. Every change is made by a system account tool run with a time limit, and a failure comes
 * back as false with the reason in message.
 */
#include "Platform/HelperAccessGroup.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "Os/CommandRunner.h"
#include "Os/GroupDatabase.h"
#include "Os/SystemToolPath.h"
#include "Os/UserDatabase.h"

namespace {

constexpr std::chrono::seconds kAccountToolLimit{30};
constexpr const char* kElevationUserVariables[] = {"PKEXEC_UID", "SUDO_UID"};

// message is written only on failure; on success the caller words its own.
bool runAccountTool(const std::string& tool, const std::vector<std::string>& arguments, std::string& message) {
    const std::string path = Os::SystemToolPath::resolve(tool);
    if (path.empty()) {
        message = tool + " is not installed in a system directory";
        return false;
    }
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Os::CommandOptions options;
    options.timeout = kAccountToolLimit;
    const auto result = Os::CommandRunner::run(argv, options);
    if (result.succeeded()) return true;
    message = tool + ": " + result.describe() + " " + result.output;
    return false;
}

}  // namespace

std::optional<uid_t> HelperAccessGroup::requestingUser() {
    for (const char* variable : kElevationUserVariables) {
        const char* value = std::getenv(variable);
        // The first variable that is set and not empty decides. If its value is no valid uid, the
        // next variable is not tried.
        if (value == nullptr || *value == '\0') continue;
        const std::string_view text(value);
        uid_t userId = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), userId);
        // The whole text must be digits: "1000x" stops at the x and is refused, as are "-1" and 0.
        if (error != std::errc() || end != text.data() + text.size() || userId == 0) return std::nullopt;
        return userId;
    }
    return std::nullopt;
}

bool HelperAccessGroup::grant(const std::string& group, std::optional<uid_t> user, std::string& message) {
    // The group has to exist before usermod can name it. One that is already there is left as it
    // is, so a repeated install passes.
    if (!Os::GroupDatabase::groupIdByName(group) && !runAccountTool("groupadd", {"--system", group}, message)) {
        return false;
    }
    if (!user) {
        message = "Group " + group + " is ready; no user asked for the install, so nobody was added.";
        return true;
    }
    const auto name = Os::UserDatabase::nameById(*user);
    if (!name) {
        message = "Group " + group + " is ready; uid " + std::to_string(*user) + " has no user name to add.";
        return false;
    }
    // Without --append, usermod would replace the user's other supplementary groups with this one.
    // The "--" keeps a name that starts with a dash from being read as an option.
    if (!runAccountTool("usermod", {"--append", "--groups", group, "--", *name}, message)) return false;
    message = "Added user " + *name + " to group " + group + "; it takes effect at the user's next login.";
    return true;
}
