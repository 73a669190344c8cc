#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace QuillmereTest {

// An Xvfb on a display number no other X server of this machine holds.
struct XvfbServer {
    pid_t pid = -1;       // the last server started, -1 when none runs
    std::string display;  // ":N"; empty when no server came up
};

// Starts Xvfb with `options` on the first free display number. The server claims its number with its lock
// file, which -displayfd skips: there a server in a fresh network namespace always chooses 0, and the
// servers of parallel tests then share that number's socket path and compiled keymap. One server's exit
// unlinks another's socket, which re-creates it at its next reset and never accepts on it again; keymap
// compiles at the same moment fail and end the server.
// `spawn` runs the arguments in whatever namespace the caller chooses and returns the process id, -1 on
// failure; `ended` tells whether that process has exited, collecting it when it has.
XvfbServer startXvfb(const std::vector<std::string>& options,
                     const std::function<pid_t(const std::vector<std::string>& argv)>& spawn,
                     const std::function<bool(pid_t)>& ended);

}  // namespace QuillmereTest
