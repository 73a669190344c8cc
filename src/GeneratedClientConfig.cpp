/*
 * Builds the mirror image of one server peer, for use on that peer's own device; the server record
 * is only read.
 */
#include "GeneratedClientConfig.h"

#include <stdexcept>

ConfigTypes::ClientConfig generateClientConfig(const ConfigTypes::TunnelConfig& server, std::size_t peerIndex,
                                               const std::string& publicIp) {
    if (peerIndex >= server.peers.size()) throw std::out_of_range("Invalid peer index.");
    const auto& peer = server.peers[peerIndex];

    ConfigTypes::ClientConfig client;
    // A peer without a stored private key gets a value-initialised key here, not an error.
    client.interface.privateKey = peer.privateKey.value_or(ConfigTypes::KeyBytes{});
    // Only the first allowed IP is taken as the address; later entries are not carried over.
    if (!peer.allowedIps.empty()) client.interface.address = peer.allowedIps.front();
    client.interface.dns = server.interface.dns;

    ConfigTypes::PeerConfig serverPeer;
    serverPeer.publicKey = ConfigTypes::derivePublicKey(server.interface.privateKey);
    serverPeer.endpoint = publicIp + ":" + std::to_string(server.interface.listenPort);
    serverPeer.allowedIps = {"0.0.0.0/0"};
    client.peers.push_back(std::move(serverPeer));
    return client;
}
