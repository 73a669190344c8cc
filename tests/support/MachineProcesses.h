#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace QuillmereTest {

// A process as /proc shows it.
struct MachineProcess {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';  // R, S, D, T, Z, ... as in /proc/PID/stat
    std::string name;
    std::string commandLine;  // arguments joined by spaces; empty for a zombie
};

std::optional<MachineProcess> machineProcess(pid_t pid);
// Every process whose real, effective or saved user is uid, zombies included: what keeps userdel from removing it.
std::vector<MachineProcess> processesOfUser(uid_t uid);
// "pid 12 (name) state S: command line", and for a zombie the parent that has not reaped it.
std::string describeProcess(const MachineProcess& process);
std::string describeProcesses(const std::vector<MachineProcess>& processes);

}  // namespace QuillmereTest
