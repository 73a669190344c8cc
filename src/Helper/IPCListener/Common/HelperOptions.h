#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/PacketServices/StunEndpoint.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"

// The command line of QuillmereHelper: where its socket, logs and state live, and which STUN servers it asks.
struct HelperOptions {
    HelperSettings settings;
    std::string logDirectory = "/var/log/quillmere";
    // Replaces the deployment file's and the built-in STUN servers when given.
    std::optional<std::vector<StunEndpoint>> stunServers;
    bool showHelp = false;

    // Arguments after the program name; an unknown option or a missing value gives nothing and an error.
    static std::optional<HelperOptions> parse(const std::vector<std::string>& arguments, std::string& error);
    static std::string usage();
};
