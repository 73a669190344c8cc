#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

// The configuration lines that the helper passes on to a tunnel process in a UAPI set, checked before any
// of them is sent.

// The most peers one tunnel may hold. A personal VPN has a handful of devices; this leaves ample room while
// a tunnel process's memory stays bounded (a userspace WireGuard peer costs about 13 KiB, so some 26 MiB).
inline constexpr std::size_t kMaxPeersPerTunnel = 2000;
// Ports below this bind only with root's privilege; the helper binds them only for root.
inline constexpr int kFirstUnprivilegedPort = 1024;

// Why the line may not go to a tunnel process; empty when it may. Only the keys of a UAPI set pass, each
// with a value of its own form, in printable ASCII. Privileged listen ports and fwmark pass only for root.
std::string uapiSetLineProblem(const std::string& line, bool rootCaller);

// The public keys a tunnel holds after it has applied the set lines to the peers it holds now.
std::set<std::string> peersAfterSet(std::set<std::string> currentPeers, const std::vector<std::string>& lines);

// The public keys of the peers in a "get=1" reply.
std::set<std::string> uapiPeerKeys(const std::string& getReply);
