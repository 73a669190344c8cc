#pragma once

#include <string>

// A rule that lets one program's UDP traffic through, known by its name (the rule's comment). nftables cannot tell
// which program owns a socket: the program's path is for the log.
struct FirewallRule {
    std::u16string name;
    std::u16string programPath;
};
