#pragma once

#include <string>

// Moves this benchmark process into network and mount namespaces of its own, with a private
// /run/wireguard, so that the tunnels it makes touch nothing of the machine. Empty when done, else why
// not (root is needed).
std::string isolateInOwnNamespaces();
