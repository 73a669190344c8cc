/*
 * Reads /proc to find the processes that belong to a user and puts them into words for a test's
 * messages. processesOfUser walks the numeric entries, filters them by the ids in their status
 * file and has machineProcess parse the rest; the describe functions turn the results into text.
 * Nothing is locked meanwhile, so a process may end between any two reads and the list is only a
 * snapshot.
 */
#include "MachineProcesses.h"

#include <filesystem>
#include <sstream>

#include "ReadFile.h"

namespace QuillmereTest {

namespace {

// The real, effective and saved user ids of a process; userdel refuses a user that is any of them.
bool runsAs(pid_t pid, uid_t uid) {
    // The Uid line carries four ids, as in "Uid: 0 1000 0 1000"; the fourth, the file system id,
    // is left unread. A status without that line counts as no match.
    std::istringstream status(readTextFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 0, effective = 0, saved = 0;
        if (!(ids >> real >> effective >> saved)) return false;
        return real == uid || effective == uid || saved == uid;
    }
    return false;
}

}  // namespace

std::optional<MachineProcess> machineProcess(pid_t pid) {
    const std::string directory = "/proc/" + std::to_string(pid);
    const std::string stat = readTextFile(directory + "/stat");
    // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, so it ends at the last ") ".
    const auto nameStart = stat.find('(');
    const auto nameEnd = stat.rfind(") ");
    if (nameStart == std::string::npos || nameEnd == std::string::npos || nameEnd < nameStart) return std::nullopt;
    MachineProcess process;
    process.pid = pid;
    // For "12 (a) b) S 1" the name starts after index 3 and ends before index 8, giving "a) b";
    // the rest, "S 1", starts two characters past the closing parenthesis.
    process.name = stat.substr(nameStart + 1, nameEnd - nameStart - 1);
    std::istringstream rest(stat.substr(nameEnd + 2));
    rest >> process.state >> process.parent;
    // The kernel separates arguments with NUL bytes. Trailing ones go first, or they would turn
    // into trailing spaces: "sh\0-c\0" becomes "sh -c".
    process.commandLine = readTextFile(directory + "/cmdline");
    while (!process.commandLine.empty() && process.commandLine.back() == '\0') process.commandLine.pop_back();
    for (char& character : process.commandLine) {
        if (character == '\0') character = ' ';
    }
    return process;
}

std::vector<MachineProcess> processesOfUser(uid_t uid) {
    std::vector<MachineProcess> found;
    // With an error code, a /proc that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        // Process folders have all-digit names; skipping others, such as "self", also keeps
        // std::stol from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (!runsAs(pid, uid)) continue;
        // Gone between the two reads: nothing holds the user any more.
        if (auto process = machineProcess(pid)) found.push_back(*process);
    }
    return found;
}

std::string describeProcess(const MachineProcess& process) {
    std::string text = "pid " + std::to_string(process.pid) + " (" + process.name + ") state " + process.state;
    if (!process.commandLine.empty()) text += ": " + process.commandLine;
    if (process.state == 'Z') {
        // The parent is looked up now, not when the zombie was found; if it has gone, its pid
        // alone is given.
        const auto parent = machineProcess(process.parent);
        text += ", a zombie not yet reaped by its parent pid " + std::to_string(process.parent);
        if (parent) text += " (" + parent->name + "): " + parent->commandLine;
    }
    return text;
}

std::string describeProcesses(const std::vector<MachineProcess>& processes) {
    if (processes.empty()) return "no process";
    std::string text;
    for (const MachineProcess& process : processes) text += (text.empty() ? "" : "; ") + describeProcess(process);
    return text;
}

}  // namespace QuillmereTest
