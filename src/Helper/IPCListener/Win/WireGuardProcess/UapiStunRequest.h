#pragma once

#include <cstdint>
#include <string>

// The private "stun=1" request of quillmere-wireguard-go: a STUN Binding request sent from the tunnel's
// own UDP socket to the server at ipv4Address:port, answered within timeoutMs.
std::string buildUapiStunRequest(const std::string& ipv4Address, std::uint16_t port, int timeoutMs);
