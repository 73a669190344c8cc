#pragma once

#include <string>

namespace QuillmereTest {

// Moves this process into a network namespace and a mount namespace of its own, with an empty private
// /run/wireguard and a private resolver file in place of /etc/resolv.conf (which its helpers manage), so that
// tunnel processes started in the test process itself touch nothing of the machine and go with it. Call on the main thread before any other thread starts. Empty when done, else why not.
std::string isolateTunnelProcesses();

}  // namespace QuillmereTest
