#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace WireGuard::GatewayAnswer {

// A gateway's answers are outside input: an address is taken only as a strict dotted quad that a peer
// could send to (not 0.0.0.0/8, loopback, link-local, multicast, 240.0.0.0/4 or broadcast).
bool isUnicastIPv4(std::string_view text);

// An IPv4 address the internet cannot reach: private (RFC 1918), shared (100.64.0.0/10), loopback or link-local.
// A gateway that names one as its external address sits behind a second NAT.
bool isPrivateIPv4(std::string_view text);

// The text of a fixed-size answer buffer for a log line: up to its first NUL (never past capacity), with
// every byte that is not printable ASCII shown as '?'.
std::string printable(const char* buffer, std::size_t capacity);

}  // namespace WireGuard::GatewayAnswer
