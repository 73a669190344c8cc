#pragma once

#include <string>
#include <vector>

namespace Os {

// Starts argv[0] (an absolute path, never looked up in PATH) in a session of its own, with its standard streams
// on /dev/null, no other descriptor of this process and no signal blocked; it outlives this process. A thread of
// this process reaps it if it ends first. It is spawned as vfork does, never forked: after a fork the kernel
// marks every page of this process copy-on-write, and each page the program writes next costs a page fault
// (seconds of stalls in a window that holds a globe's buffers).
bool startDetached(const std::vector<std::string>& argv, std::string& error);

}  // namespace Os
