/*
 * Launches a program that runs on independently of the caller. startDetached() prepares the
 * arguments, descriptor actions and attributes, spawns, and hands the pid to a waiting thread.
 * True means the program was started, not that it succeeded.
 */
#include "Os/DetachedStart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "Os/SpawnSignals.h"

extern char** environ;

namespace Os {
namespace {

// The thread blocks for as long as the child lives; without the wait an ended child would stay a
// zombie.
void reapWhenItEnds(pid_t pid) {
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

bool startDetached(const std::vector<std::string>& argv, std::string& error) {
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
        error = "the program must be given by its absolute path";
        return false;
    }
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    // The pointers borrow from argv, which must stay unchanged until the spawn returns.
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Actions run in the order added: standard output must be on /dev/null before it is
    // duplicated.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    setFreshSignals(attributes, POSIX_SPAWN_SETSID);

    pid_t pid = -1;
    // The error number is returned, not left in errno.
    const int spawnError = ::posix_spawn(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        error = "cannot run " + argv.front() + ": " + std::generic_category().message(spawnError);
        return false;
    }
    reapWhenItEnds(pid);
    return true;
}

}  // namespace Os
