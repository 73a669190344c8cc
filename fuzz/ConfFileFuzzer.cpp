// Reads arbitrary bytes as a .conf file; whatever reads without a documented error must survive
// being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "WireGuard/ConfigTypes.h"

namespace {

ConfigTypes::TunnelConfig readConf(const std::string& text) {
    ConfigTypes::TunnelConfig config;
    std::istringstream input(text);
    config.loadFromStream(input);
    return config;
}

// Clears the runtime values of each peer in place, so the round-trip comparison rests on
// configuration alone and not on traffic or handshake figures.
void dropCounters(ConfigTypes::TunnelConfig& config) {
    for (auto& peer : config.peers) {
        peer.rxBytes.reset();
        peer.txBytes.reset();
        peer.lastHandshakeTimeSec.reset();
        peer.lastHandshakeTimeNsec.reset();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ConfigTypes::TunnelConfig config;
    try {
        // Only these three exception types count as a refusal of the input; anything else thrown
        // here escapes and ends the run as a finding.
        config = readConf(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    config.isServer = true;
    dropCounters(config);
    // Runs outside the try block on purpose of the check: text that toConfString() wrote must read
    // back, so an exception here is a failure too.
    auto again = readConf(config.toConfString());
    if (again.interface != config.interface || again.peers != config.peers) std::abort();
    (void)config.toCompactConfString();
    return 0;
}
