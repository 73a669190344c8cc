/*
 * Stands in for the tunnel wrapper in tests, without a helper or a real tunnel. A test assigns
 * functions to the script members, and the synchronous STUN, activation and deactivation calls
 * forward to them; a script left empty yields a default result or false. The asynchronous variants
 * do not consult the scripts: they report failure together with the stored error text, which
 * getLastError also returns. The remaining queries and commands give fixed negative or empty
 * answers.
 */
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "WireGuard/IWireGuardWrapper.h"

namespace QuillmereTest {

// A tunnel wrapper whose STUN request, activation and deactivation do what the test scripts; everything else
// fails. Calls are counted.
class ScriptedWrapper : public WireGuard::IWireGuardWrapper {
public:
    std::function<WireGuard::StunResult(int localPort, const std::string& host, int port)> stun;
    std::function<bool(const std::string& tunnelId)> activate;
    std::function<bool(const std::string& tunnelId)> deactivate;
    std::string lastError;
    // Atomic, so requests made from another thread can be counted while the test reads the number.
    std::atomic<int> stunCalls{0};
    std::vector<std::string> activated;

    WireGuard::StunResult performStunRequest(int localPort, const std::string& host, int port) override {
        ++stunCalls;
        return stun ? stun(localPort, host, port) : WireGuard::StunResult{};
    }
    bool activateTunnel(const std::string& tunnelId) override {
        // The id is recorded before the script runs, so refused attempts and repeats appear too,
        // in call order.
        activated.push_back(tunnelId);
        return activate && activate(tunnelId);
    }
    bool deactivateTunnel(const std::string& tunnelId) override { return deactivate && deactivate(tunnelId); }
    // The callback runs inside this call, before it returns, so a caller sees its completion
    // handler run first. An empty callback is skipped.
    void activateTunnelAsync(const std::string&, CompletionCallback callback) override {
        if (callback) callback(false, lastError);
    }
    void deactivateTunnelAsync(const std::string&, CompletionCallback callback) override {
        if (callback) callback(false, lastError);
    }
    // The reading is passed as nullopt, so the caller has to cope with a deactivation that
    // delivers no final figures.
    void deactivateTunnelAfterReadingAsync(const std::string&, DeactivationWithReading callback) override {
        if (callback) callback(false, lastError, std::nullopt);
    }
    std::string getLastError() override { return lastError; }

    bool initialize() override { return false; }
    bool shutdown() override { return false; }
    bool isHelperConnected() override { return false; }
    bool resetHelper() override { return false; }
    bool createTunnel(const std::string&) override { return false; }
    bool removeTunnel(const std::string&) override { return false; }
    bool addPeer(const std::string&, const ConfigTypes::ClientConfig&) override { return false; }
    bool removePeer(const std::string&, std::uint64_t) override { return false; }
    WireGuard::TunnelStatus getTunnelStatus(const std::string&) override { return {}; }
    std::vector<ConfigTypes::PeerConfig> listPeers(const std::string&) override { return {}; }
    // The callback is dropped, so no connection event ever reaches whoever registers here.
    void registerConnectionCallback(ConnectionCallback) override {}
    WireGuard::TunnelStatus getPeerStatus(const std::string&, const std::string&) override { return {}; }
    WireGuard::TrafficStatistics getPeerStatistics(const std::string&, const std::string&) override { return {}; }
    WireGuard::TrafficStatistics getInterfaceStatistics(const std::string&) override { return {}; }
    bool updatePeerEndpoint(const std::string&, std::uint64_t, const std::optional<std::string>&,
                            const std::optional<int>&) override {
        return false;
    }
    // The configuration passed in is left untouched, so a caller must look at the return value
    // before using it.
    bool getRunningConfiguration(const std::string&, ConfigTypes::TunnelConfig&) override { return false; }
    bool getRunningConfigurationWaiting(const std::string&, ConfigTypes::TunnelConfig&) override { return false; }
    std::string getHealthCheckData(const std::string&) override { return {}; }
    bool checkHelperHealth() override { return false; }
    WireGuard::NatTypeResult checkNatType() override { return {}; }
    std::shared_ptr<NamedPipeClientWin> getNamedPipeClient() override { return nullptr; }
    bool applyConfiguration(const std::string&, const ConfigTypes::TunnelConfig&) override { return false; }
    bool configureInterface(const std::string&, const std::string&, const std::vector<std::string>&) override {
        return false;
    }
};

}  // namespace QuillmereTest
