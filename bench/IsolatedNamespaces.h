#pragma once

#include <initializer_list>
#include <string>

// Moves this benchmark process into network and mount namespaces of its own, with a private
// /run/wireguard, so that the tunnels it makes touch nothing of the machine. Empty when done, else why
// not (root is needed).
std::string isolateInOwnNamespaces();

// In such namespaces, every address of each IPv6 prefix given ("fd57::/16") as the loopback's own, so that a
// service and its callers may bind any of them. Empty when done, else the command that failed.
std::string answerIpv6PrefixesOnLoopback(std::initializer_list<const char*> prefixes);
