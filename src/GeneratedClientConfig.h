#pragma once

#include <cstddef>
#include <string>

#include "WireGuard/ConfigTypes.h"

// The configuration a client device needs for one peer of a server tunnel: its own key (when the server made
// the key pair), its tunnel address, the server's DNS, and the server as its one peer for all traffic.
// An index not below the peer count throws std::out_of_range "Invalid peer index."; a server record whose
// private key is not a key throws std::runtime_error. A peer without allowed IPs gets no address.
// publicIp may be empty while it is unknown: the endpoint then begins with ":".
ConfigTypes::ClientConfig generateClientConfig(const ConfigTypes::TunnelConfig& server, std::size_t peerIndex,
                                               const std::string& publicIp);
