#pragma once

#include <string>
#include <vector>

#include "Platform/HelperServiceLocations.h"

// The systemd unit of the helper service and the command line it runs. The same argument vector serves
// systemd's ExecStart and the direct start on machines where systemd is not running. The one source of
// the unit text: the install writes it, and the build generates the shipped unit file from it.
class HelperServiceUnit {
public:
    static std::vector<std::string> daemonCommand(const HelperServiceLocations& locations);
    // Locations must be valid (HelperServiceLocations::isValid): they stand unquoted in the text.
    static std::string render(const HelperServiceLocations& locations);
    // The program of the unit's ExecStart line, without one pair of surrounding double quotes; empty
    // when the text has no such line.
    static std::string binaryPathOf(const std::string& unitText);
};
