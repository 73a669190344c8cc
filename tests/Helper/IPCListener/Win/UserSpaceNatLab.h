#pragma once

#include <functional>
#include <string>

#include "HelperTunnelFixture.h"

namespace QuillmereTest {

// client (10.250.0.2) -- server (10.250.0.1; 192.0.2.1 on wan0, 198.51.100.1 on wan2) -- outside (192.0.2.2),
// and a stranger (198.51.100.2) behind the server's third link. Client and server each get a real helper
// and a WireGuard tunnel utun0 between them (10.8.0.2 to 10.8.0.1). Nobody outside knows a route to
// 10.8.0.0/24: only the server's NAT brings answers home. A second member's server tunnel, utun1 of the same
// server helper (10.9.0.1), serves secondClient (10.9.0.2, behind the server's eth1 at 10.251.0.1).
class UserSpaceNatLab : public HelperTunnelFixture {
public:
    static constexpr std::uint16_t kForwardQueue = 7100;
    static constexpr int kServerPort = 51820;

protected:
    void SetUp() override;

    Helper startTunnelHelper(const std::string& host, const std::string& stateDirectory = {});
    // The server tunnel's configuration; the reply to CONFIGURE_INTERFACE.
    std::string activateServer(const Helper& helper, int listenPort = kServerPort);
    Helper startClient(const std::string& endpoint = "10.250.0.1:" + std::to_string(kServerPort));
    bool clientReachesOutside() const;
    // CREATE_INTERFACE and configuration of the second server tunnel; the reply to CONFIGURE_INTERFACE.
    std::string activateSecondServer(const Helper& helper);
    Helper startSecondClient();
    bool secondClientReachesOutside() const;
    std::string serverRuleset() const { return runOk(server, {"nft", "list", "ruleset"}); }
    // Runs work while another reader holds the NAT's forward queue in the server's namespace, so that the
    // helper's user-space NAT cannot start.
    void withForwardQueueTaken(const std::function<void()>& work);

    std::string client, server, outside, stranger, secondClient;
    const TunnelKeys serverKeys = makeTunnelKeys();
    const TunnelKeys clientKeys = makeTunnelKeys();
    const TunnelKeys secondServerKeys = makeTunnelKeys();
    const TunnelKeys secondClientKeys = makeTunnelKeys();

private:
    bool reachesOutside(const std::string& host) const;
    Helper startClientOf(const std::string& host, const std::string& address, const TunnelKeys& keys,
                         const TunnelKeys& serverSide, const std::string& endpoint);
};

}  // namespace QuillmereTest
