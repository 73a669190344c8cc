#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Helper/IPCListener/Win/PacketServices/StunEndpoint.h"

// The one-shot STUN Binding exchange behind STUN_BIND, on a socket of its own, and the built-in list of
// public STUN servers that a deployment can replace.
namespace StunClient {

// 23 public servers on port 3478, then the first again on 443.
const std::vector<StunEndpoint>& builtInStunServers();

// The first IPv4 address of the name as dotted text; empty when it has none.
std::string resolveIpv4Host(const std::string& host);

// Binds 0.0.0.0:localPort, sends one Binding request and waits up to the time-out for the answer from the
// server's address. The pair is the mapped address and the socket's own address, both "a.b.c.d:port".
std::optional<std::pair<std::string, std::string>> stunBind(const StunEndpoint& server, std::uint16_t localPort,
                                                            double timeoutSeconds);

}  // namespace StunClient
