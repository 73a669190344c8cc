#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingPortForwarding.h"
#include "WireGuard/WireGuardWrapperBase.h"

namespace QuillmereTest {

// A tunnel wrapper over an in-memory helper that a test can stop, break and slow down; the base class's
// tunnel bookkeeping, activation order and asynchronous operations stay real.
class FakeHelperWrapper : public WireGuard::WireGuardWrapperBase {
public:
    FakeHelperWrapper(std::shared_ptr<WireGuard::WireGuardConfigManager> configManager,
                      std::shared_ptr<WireGuard::NetworkAddressManager> networkAddressManager)
        : WireGuardWrapperBase(std::move(configManager), std::move(networkAddressManager)) {
        setPortForwarding(portForwarding);
    }
    ~FakeHelperWrapper() override { waitForAsyncOperations(); }

    const std::shared_ptr<RecordingPortForwarding> portForwarding = std::make_shared<RecordingPortForwarding>();

    std::atomic<bool> helperUp{true};
    std::atomic<bool> createFails{false};
    std::atomic<bool> activationFails{false};
    // While set, applying a configuration waits: an activation that stays under way.
    std::atomic<bool> holdActivation{false};
    std::atomic<int> initializeCalls{0};
    // While set, connecting to the helper throws, as a helper call that fails outside its answer can.
    std::atomic<bool> initializeThrows{false};
    std::atomic<int> resetCalls{0};
    std::atomic<int> interfacesCreated{0};
    std::atomic<int> natTypeChecks{0};
    // What the helper's NAT-type check answers; while holdNatType is set it waits.
    WireGuard::NatTypeResult natType;
    std::atomic<bool> holdNatType{false};
    // What the helper's STUN requests answer; while holdStun is set they wait.
    WireGuard::StunResult stunAnswer;
    std::atomic<bool> holdStun{false};
    // While set, taking an interface down waits: a deactivation that stays under way.
    std::atomic<bool> holdRemoval{false};
    std::atomic<bool> removalFails{false};
    // While set, the health-check data cannot be read: the call throws, as a helper answer that breaks off can.
    std::atomic<bool> healthCheckDataThrows{false};
    // While set, asking for a deactivation throws before anything is taken down.
    std::atomic<bool> deactivationThrows{false};
    void deactivateTunnelAsync(const std::string& tunnelId, CompletionCallback callback) override {
        if (deactivationThrows) throw std::runtime_error("deactivation refused");
        WireGuardWrapperBase::deactivateTunnelAsync(tunnelId, std::move(callback));
    }
    void deactivateTunnelAfterReadingAsync(const std::string& tunnelId, DeactivationWithReading callback) override {
        if (deactivationThrows) throw std::runtime_error("deactivation refused");
        WireGuardWrapperBase::deactivateTunnelAfterReadingAsync(tunnelId, std::move(callback));
    }
    // While set, asking for an activation throws before anything is brought up.
    std::atomic<bool> activationThrows{false};
    void activateTunnelAsync(const std::string& tunnelId, CompletionCallback callback) override {
        if (activationThrows) throw std::runtime_error("activation refused");
        WireGuardWrapperBase::activateTunnelAsync(tunnelId, std::move(callback));
    }
    // While set, reading a running configuration waits; the listen port it reports, and how many reads began.
    std::atomic<bool> holdConfiguration{false};
    std::atomic<int> runningListenPort{0};
    std::atomic<int> configurationReads{0};
    // Reads that found the tunnels held by another call and so never reached the helper.
    std::atomic<int> busyConfigurationReads{0};
    bool getRunningConfiguration(const std::string& tunnelId, ConfigTypes::TunnelConfig& out) override {
        // A read that found the tunnels held leaves the last error as it was and never reaches the helper.
        setLastError({});
        readReachedHelper = false;
        if (WireGuardWrapperBase::getRunningConfiguration(tunnelId, out)) return true;
        if (!readReachedHelper && getLastError().empty()) ++busyConfigurationReads;
        return false;
    }
    // Reads that wait for the tunnels, counted as they begin to.
    std::atomic<int> waitingConfigurationReads{0};
    bool getRunningConfigurationWaiting(const std::string& tunnelId, ConfigTypes::TunnelConfig& out) override {
        ++waitingConfigurationReads;
        return WireGuardWrapperBase::getRunningConfigurationWaiting(tunnelId, out);
    }
    // The peers a read reports: those set when it began.
    void setRunningPeers(std::vector<ConfigTypes::PeerConfig> peers) {
        const std::lock_guard lock(mutex);
        runningPeers = std::move(peers);
    }
    // While set, a helper reset waits.
    std::atomic<bool> holdReset{false};
    // While set, the helper's answer to "are these tunnels running" waits.
    std::atomic<bool> holdHealthCheck{false};
    // Lets every held call go: a test that ends early leaves none to hold up the program's teardown.
    void releaseAll() {
        for (std::atomic<bool>* hold :
             {&holdActivation, &holdNatType, &holdStun, &holdRemoval, &holdConfiguration, &holdReset, &holdHealthCheck})
            *hold = false;
    }

    std::set<std::string> runningInterfaces() {
        const std::lock_guard lock(mutex);
        return interfaces;
    }
    // "+name" for each interface made and "-name" for each taken down, in the order the helper did them.
    std::vector<std::string> interfaceChanges() {
        const std::lock_guard lock(mutex);
        return changes;
    }

    // "host on interface" for each host the helper keeps outside a tunnel's routes now.
    std::set<std::string> keptOutside() {
        const std::lock_guard lock(mutex);
        return routingExceptions;
    }

    bool isHelperConnected() override { return helperUp; }
    std::shared_ptr<NamedPipeClientWin> getNamedPipeClient() override { return nullptr; }
    WireGuard::TunnelStatus getTunnelStatus(const std::string&) override { return {}; }
    std::vector<ConfigTypes::PeerConfig> listPeers(const std::string&) override { return {}; }
    void registerConnectionCallback(ConnectionCallback) override {}
    WireGuard::TunnelStatus getPeerStatus(const std::string&, const std::string&) override { return {}; }
    WireGuard::TrafficStatistics getPeerStatistics(const std::string&, const std::string&) override { return {}; }
    WireGuard::TrafficStatistics getInterfaceStatistics(const std::string&) override { return {}; }
    WireGuard::StunResult performStunRequest(int, const std::string&, int) override {
        while (holdStun) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return stunAnswer;
    }
    bool configureInterface(const std::string&, const std::string&, const std::vector<std::string>&) override {
        return helperUp;
    }

protected:
    bool platformInitialize() override {
        ++initializeCalls;
        if (initializeThrows) throw std::runtime_error("the helper's answer could not be read");
        return answer("helper not running");
    }
    bool platformShutdown() override { return true; }
    bool platformResetHelper() override {
        while (holdReset) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++resetCalls;
        const std::lock_guard lock(mutex);
        interfaces.clear();
        return helperUp;
    }
    bool platformCreateInterface(const std::optional<std::string>&, std::string& interfaceName) override {
        if (!answer("helper not running")) return false;
        if (createFails) {
            setLastError("ERROR creating interface");
            return false;
        }
        interfaceName = "utun" + std::to_string(interfacesCreated++);
        const std::lock_guard lock(mutex);
        interfaces.insert(interfaceName);
        changes.push_back("+" + interfaceName);
        return true;
    }
    bool platformRemoveInterface(const std::string& interfaceName) override {
        while (holdRemoval) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (removalFails) {
            setLastError("ERROR removing interface");
            return false;
        }
        const std::lock_guard lock(mutex);
        interfaces.erase(interfaceName);
        changes.push_back("-" + interfaceName);
        return true;
    }
    bool platformApplyConfiguration(const std::string&, const ConfigTypes::TunnelConfig&) override {
        while (holdActivation) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (activationFails) {
            setLastError("ERROR applying configuration");
            return false;
        }
        return answer("helper not running");
    }
    bool platformAddRoutingException(const std::string& host, const std::string& interfaceName) override {
        const std::lock_guard lock(mutex);
        routingExceptions.insert(host + " on " + interfaceName);
        return true;
    }
    bool platformRemoveRoutingException(const std::string& host, const std::string& interfaceName) override {
        const std::lock_guard lock(mutex);
        routingExceptions.erase(host + " on " + interfaceName);
        return true;
    }
    bool platformAreInterfacesRunning(const std::vector<std::string>& names) override {
        while (holdHealthCheck) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!helperUp) return false;
        const std::lock_guard lock(mutex);
        for (const auto& name : names) {
            if (!interfaces.contains(name)) return false;
        }
        return true;
    }
    WireGuard::NatTypeResult platformCheckNatType() override {
        ++natTypeChecks;
        while (holdNatType) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return natType;
    }
    bool platformGetConfiguration(const std::string&, ConfigTypes::TunnelConfig& out) override {
        readReachedHelper = true;
        ++configurationReads;
        {
            const std::lock_guard lock(mutex);
            out.peers = runningPeers;
        }
        while (holdConfiguration) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        out.interface.listenPort = runningListenPort;
        return helperUp;
    }
    std::string platformGetHealthCheckData(const std::string&) override {
        if (healthCheckDataThrows) throw std::runtime_error("the health-check answer broke off");
        return "{}";
    }
    bool platformBlackholeIpv6(const std::string&) override { return true; }
    bool platformSetDns(const std::string&, const std::vector<std::string>&) override { return true; }

private:
    bool answer(const char* failure) {
        if (!helperUp) setLastError(failure);
        return helperUp;
    }

    std::mutex mutex;
    std::set<std::string> interfaces;
    std::vector<std::string> changes;
    std::set<std::string> routingExceptions;
    std::vector<ConfigTypes::PeerConfig> runningPeers;
    // Whether this thread's last read of a running configuration got as far as the helper.
    static inline thread_local bool readReachedHelper = false;
};

}  // namespace QuillmereTest
