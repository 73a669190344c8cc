/*
 * Writes the request as three key=value lines and the blank line that ends it.
 */
#include "Helper/IPCListener/Win/WireGuardProcess/UapiStunRequest.h"

std::string buildUapiStunRequest(const std::string& ipv4Address, std::uint16_t port, int timeoutMs) {
    return "stun=1\nendpoint=" + ipv4Address + ":" + std::to_string(port) +
           "\ntimeout_ms=" + std::to_string(timeoutMs) + "\n\n";
}
