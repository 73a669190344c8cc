#include "TestAccountRemoval.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "MachineProcesses.h"
#include "NetworkNamespaceFixture.h"
#include "Os/CommandRunner.h"
#include "Os/GroupDatabase.h"

namespace QuillmereTest {

namespace {

bool allZombies(const std::vector<MachineProcess>& processes) {
    return std::all_of(processes.begin(), processes.end(), [](const MachineProcess& p) { return p.state == 'Z'; });
}

// The user's processes after reaping those that are this process's own ended children (a daemon it adopted as
// subreaper, or a child its fixture did not wait for): nobody else would reap them.
std::vector<MachineProcess> unreapedProcessesOfUser(uid_t uid) {
    const auto processes = processesOfUser(uid);
    bool reaped = false;
    for (const MachineProcess& process : processes) {
        if (process.state == 'Z' && process.parent == ::getpid())
            reaped |= ::waitpid(process.pid, nullptr, WNOHANG) > 0;
    }
    return reaped ? processesOfUser(uid) : processes;
}

std::optional<uid_t> userIdByName(const std::string& name) {
    const passwd* account = ::getpwnam(name.c_str());
    if (account == nullptr) return std::nullopt;
    return account->pw_uid;
}

// Other tests add and remove their users at the same time; useradd, userdel and groupdel each refuse while one of
// the others holds the account files' locks.
void waitForAccountFilesUnlocked() {
    waitUntil(
        [] {
            for (const char* lock : {"/etc/passwd.lock", "/etc/shadow.lock", "/etc/group.lock", "/etc/gshadow.lock"}) {
                if (std::filesystem::exists(lock)) return false;
            }
            return true;
        },
        std::chrono::seconds(10));
}

}  // namespace

void endProcessesOfUser(uid_t uid, std::chrono::milliseconds termGrace) {
    for (const MachineProcess& process : processesOfUser(uid)) ::kill(process.pid, SIGTERM);
    if (waitUntil([&] { return allZombies(processesOfUser(uid)); }, termGrace)) return;
    for (const MachineProcess& process : processesOfUser(uid)) ::kill(process.pid, SIGKILL);
}

void removeTestUser(const std::string& name, const AccountRemovalLimits& limits) {
    const auto uid = userIdByName(name);
    if (!uid) return;
    endProcessesOfUser(*uid, limits.termGrace);
    Os::CommandResult removed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            // What started meanwhile (a session bus activating a service for the user) goes as well.
            for (const MachineProcess& process : processesOfUser(*uid)) ::kill(process.pid, SIGKILL);
            waitForAccountFilesUnlocked();
        }
        waitUntil([&] { return unreapedProcessesOfUser(*uid).empty(); }, limits.goneWithin);
        removed = Os::CommandRunner::run({"/usr/sbin/userdel", "--", name});
        if (removed.succeeded() || !userIdByName(name)) return;
    }
    ADD_FAILURE() << "user " << name << " (uid " << *uid << ") stays: userdel " << removed.describe() << ": "
                  << removed.output << "held by " << describeProcesses(processesOfUser(*uid));
}

void removeTestGroup(const std::string& name) {
    Os::CommandResult removed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!Os::GroupDatabase::groupIdByName(name)) return;
        if (attempt > 0) waitForAccountFilesUnlocked();
        removed = Os::CommandRunner::run({"/usr/sbin/groupdel", "--", name});
        if (removed.succeeded()) return;
    }
    if (!Os::GroupDatabase::groupIdByName(name)) return;
    ADD_FAILURE() << "group " << name << " stays: groupdel " << removed.describe() << ": " << removed.output;
}

}  // namespace QuillmereTest
