/*
 * Builds the helper's command line and sets it into a systemd unit text, and reads the program
 * path back out of such a text. render and binaryPathOf share the ExecStart key, so what one
 * writes the other finds.
 */
#include "Platform/HelperServiceUnit.h"

#include <sstream>

namespace {

constexpr const char* kExecStartKey = "ExecStart=";

}  // namespace

// The program comes first and each option is followed by its value as a separate element, so a
// direct start needs no shell splitting.
std::vector<std::string> HelperServiceUnit::daemonCommand(const HelperServiceLocations& locations) {
    return {locations.installedBinaryPath(),
            "--socket",
            locations.socketPath,
            "--log-dir",
            locations.logDirectory,
            "--state-dir",
            locations.stateDirectory,
            "--group",
            locations.group};
}

std::string HelperServiceUnit::render(const HelperServiceLocations& locations) {
    std::ostringstream execStart;
    const auto command = daemonCommand(locations);
    // Joining with single spaces gives back the same arguments only because valid locations
    // contain no spaces or quotes.
    for (std::size_t index = 0; index < command.size(); ++index) execStart << (index == 0 ? "" : " ") << command[index];

    std::ostringstream unit;
    unit << "# Manages your Quillmere VPN connection\n"
         << "[Unit]\n"
         << "Description=Quillmere Helper\n"
         << "After=network.target\n"
         // Never give up restarting, however often the helper fails.
         << "StartLimitIntervalSec=0\n"
         << "\n"
         << "[Service]\n"
         << "Type=simple\n"
         << kExecStartKey << execStart.str()
         << "\n"
         // SIGTERM is the stop control: the helper removes its tunnels, routes and DNS settings first.
         << "KillSignal=SIGTERM\n"
         // Only the helper gets it; it ends its own WireGuard processes. Whatever is left gets SIGKILL.
         << "KillMode=mixed\n"
         << "TimeoutStopSec=30s\n"
         << "Restart=on-failure\n"
         << "RestartSec=500ms\n"
         << "\n"
         << "[Install]\n"
         << "WantedBy=multi-user.target\n";
    return unit.str();
}

std::string HelperServiceUnit::binaryPathOf(const std::string& unitText) {
    std::istringstream lines(unitText);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(kExecStartKey)) continue;
        std::string command = line.substr(std::char_traits<char>::length(kExecStartKey));
        if (command.starts_with('"')) {
            // The search starts at 1 to skip the opening quote; a quote that is never closed gives
            // an empty result.
            const auto closing = command.find('"', 1);
            return closing == std::string::npos ? std::string() : command.substr(1, closing - 1);
        }
        // Without arguments find returns npos and the whole rest is the path;
        // "/opt/quillmere/QuillmereHelper --socket x" gives "/opt/quillmere/QuillmereHelper".
        return command.substr(0, command.find(' '));
    }
    return {};
}
