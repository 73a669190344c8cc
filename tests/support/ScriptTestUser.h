#pragma once

#include <filesystem>
#include <string>

#include "Os/CommandRunner.h"

namespace QuillmereTest {

struct ScriptTestUser {
    bool added = false;
    std::string output;  // useradd's, when it failed
    std::string uid;
};

// A user for the tests that run the lab's scripts for a desktop user: a group of its own, no login, and HOME made
// (root's until the test gives it to the user).
inline ScriptTestUser addScriptTestUser(const std::string& user, const std::string& home) {
    const auto added = Os::CommandRunner::run(
        {"/usr/sbin/useradd", "--user-group", "-M", "-d", home, "--shell", "/usr/sbin/nologin", user});
    if (!added.succeeded()) return {false, added.output, {}};
    std::string uid = Os::CommandRunner::run({"/usr/bin/id", "-u", user}).output;
    uid.erase(uid.find_last_not_of('\n') + 1);
    std::filesystem::create_directories(home);
    return {true, {}, uid};
}

}  // namespace QuillmereTest
