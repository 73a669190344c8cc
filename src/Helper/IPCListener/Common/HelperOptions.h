#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/WireGuardHelperWin.h"

// The command line of QuillmereHelper: where its socket, logs and state live.
struct HelperOptions {
    HelperSettings settings;
    std::string logDirectory = "/var/log/quillmere";
    bool showHelp = false;

    // Arguments after the program name; an unknown option or a missing value gives nothing and an error.
    static std::optional<HelperOptions> parse(const std::vector<std::string>& arguments, std::string& error);
    static std::string usage();
};
