/*
 * Isolates the process first, then builds a helper in it and hands requests straight to
 * handleRequest, without a socket connection. If isolation fails, helper_ stays null, so request()
 * may only be called while problem() is empty.
 */
#include "IsolatedHelper.h"

#include "Helper/IPCListener/Win/NetworkConfiguration/UnavailableNetworkConfiguration.h"
#include "Helper/IPCListener/Win/PacketServices/UnavailablePacketServices.h"
#include "IsolatedNamespaces.h"

IsolatedHelper::IsolatedHelper() {
    problem_ = isolateInOwnNamespaces();
    if (!problem_.empty()) return;
    HelperSettings settings;
    settings.socketPath = "/run/wireguard/helper-benchmark.sock";
    settings.wireguardGoCommand = {QUILLMERE_WIREGUARD_GO_PATH};
    helper_ = std::make_unique<WireGuardHelperWin>(settings, std::make_unique<UnavailableNetworkConfiguration>(),
                                                   std::make_unique<UnavailablePacketServices>());
}

std::u16string IsolatedHelper::request(const std::u16string& text) {
    std::u16string reply;
    helper_->handleRequest(Os::PeerCredentials{}, text, reply);
    return reply;
}
