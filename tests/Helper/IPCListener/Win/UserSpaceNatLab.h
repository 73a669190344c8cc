#pragma once

#include <functional>
#include <string>

#include "HelperTunnelFixture.h"

namespace QuillmereTest {

// client (10.250.0.2) -- server (10.250.0.1; 192.0.2.1 on wan0, 198.51.100.1 on wan2) -- outside (192.0.2.2),
// and a stranger (198.51.100.2) behind the server's third link. Client and server each get a real helper
// and a WireGuard tunnel utun0 between them (10.8.0.2 to 10.8.0.1). Nobody outside knows a route to
// 10.8.0.0/24: only the server's NAT brings answers home.
class UserSpaceNatLab : public HelperTunnelFixture {
public:
    static constexpr std::uint16_t kForwardQueue = 7100;

protected:
    void SetUp() override;

    Helper startTunnelHelper(const std::string& host, const std::string& stateDirectory = {});
    // The server tunnel's configuration; the reply to CONFIGURE_INTERFACE.
    std::string activateServer(const Helper& helper);
    Helper startClient();
    bool clientReachesOutside() const;
    std::string serverRuleset() const { return runOk(server, {"nft", "list", "ruleset"}); }
    // Runs work while another reader holds the NAT's forward queue in the server's namespace, so that the
    // helper's user-space NAT cannot start.
    void withForwardQueueTaken(const std::function<void()>& work);

    std::string client, server, outside, stranger;
    const TunnelKeys serverKeys = makeTunnelKeys();
    const TunnelKeys clientKeys = makeTunnelKeys();
};

}  // namespace QuillmereTest
