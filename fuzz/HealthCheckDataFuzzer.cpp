// The helper's health-check JSON as the statistics engine reads it with plain text searches: any reply
// leaves the device list as it was built and never throws out of the update.
#include <QDateTime>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Connection/IRuntimeStatsSource.h"
#include "Connection/RuntimeStatsManager.h"

namespace {

// Stands in for the tunnel with two peers whose keys are 32 bytes of 1 and 32 bytes of 2. Account
// list and runtime configuration carry the same keys, so the two can be matched; only the reply
// text varies with the input.
class ReplySource : public IRuntimeStatsSource {
public:
    ReplySource() {
        for (std::uint8_t key : {1, 2}) {
            PeerInfo peer;
            peer.deviceId = QString::number(key);
            peer.publicKey = QString::fromStdString(ConfigTypes::bytesToBase64(ConfigTypes::KeyBytes(32, key)));
            peer.endpoint = key == 1 ? "10.0.0.12:51820" : "10.0.0.1:51820";
            peers.push_back(peer);
            ConfigTypes::PeerConfig tunnelPeer;
            tunnelPeer.publicKey = ConfigTypes::KeyBytes(32, key);
            runtime.peers.push_back(tunnelPeer);
        }
    }
    // Calls done before returning, so the reading has been delivered by the time the call ends and
    // the target needs no event loop.
    void readTunnelAsync(std::function<void(TunnelReading)> done) override { done({runtime, reply, QDateTime(), false}); }
    std::vector<PeerInfo> accountPeers() override { return peers; }

    ConfigTypes::TunnelConfig runtime;
    std::vector<PeerInfo> peers;
    std::string reply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReplySource source;
    source.reply.assign(reinterpret_cast<const char*>(data), size);
    // A fixed clock makes an input give the same result on each run.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    RuntimeStatsManager manager(&source, nullptr, [&] { return now; });
    manager.setHealthCheckTimeout(120);
    manager.updateStats();
    manager.checkConnectionStates();
    const auto stats = manager.getServerStats();
    if (stats.devices.size() != 2) __builtin_trap();
    for (const auto& device : stats.devices) {
        // An invalid time means no health check was found and is fine; a valid one must lie after
        // the epoch.
        if (device.lastHealthCheck.isValid() && device.lastHealthCheck.toSecsSinceEpoch() <= 0) __builtin_trap();
    }
    return 0;
}
