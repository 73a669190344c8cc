#pragma once

#include <string>
#include <vector>

// The command that runs one userspace WireGuard process in the foreground; the interface name is appended.
class WireGuardProgram {
public:
    // Debian's wireguard-go needs -f, or the process started is a parent that exits at once while the
    // device lives on in a daemon nobody tracks. quillmere-wireguard-go always stays in the foreground.
    static std::vector<std::string> commandFor(const std::string& path);
    // quillmere-wireguard-go beside the helper's own executable, else the system's wireguard-go; empty
    // when neither is there.
    static std::vector<std::string> defaultCommand();
};
