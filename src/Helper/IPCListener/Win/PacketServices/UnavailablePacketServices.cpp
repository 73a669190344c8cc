/*
 * Stands in for the STUN calls without touching the network: each one logs an error that ends in
 * the same shared reason and returns an empty or default result at once.
 */
#include "Helper/IPCListener/Win/PacketServices/UnavailablePacketServices.h"

#include "Utils/CoreLogger.h"

namespace {

constexpr const char* kNoPacketServices = "this build of QuillmereHelper has no STUN client";

}  // namespace

std::vector<StunEndpoint> UnavailablePacketServices::defaultStunServers() const {
    // The explicit std::string is needed because two C strings cannot be joined with +.
    CoreLogger::error(std::string("No default STUN servers: ") + kNoPacketServices, __FILE__, __LINE__);
    return {};
}

std::optional<std::pair<std::string, std::string>> UnavailablePacketServices::stunBind(const StunEndpoint& server,
                                                                                       std::uint16_t, double) {
    CoreLogger::error("Cannot ask " + server.host + " for the mapped address: " + kNoPacketServices, __FILE__,
                      __LINE__);
    return std::nullopt;
}

NatCheckResult UnavailablePacketServices::checkNatBehavior(const std::optional<StunEndpoint>&, std::uint16_t) {
    CoreLogger::error(std::string("Cannot check the NAT type: ") + kNoPacketServices, __FILE__, __LINE__);
    return {};
}
