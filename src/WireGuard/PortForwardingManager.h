#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "WireGuard/IPortForwarding.h"

class QString;

namespace WireGuard {

class NetworkAddressManager;

// How long a worker waits after a successful attempt (renewal, well inside the lease) and after a failed one.
struct PortForwardingTimings {
    std::chrono::milliseconds renewal{std::chrono::seconds(300)};
    std::chrono::milliseconds retry{std::chrono::seconds(30)};
};

// Keeps a server tunnel's UDP listen port mapped on the gateway, through UPnP first and NAT-PMP second: one
// worker thread per interface makes the mapping, renews it and removes it when told to stop. The mapping
// always points at this device's own address on the route to the default gateway, and is taken down when a
// network change moves the device to another address.
class PortForwardingManager : public IPortForwarding {
public:
    enum class ForwardingStatus { None = 0, Succeeded = 1, Failed = 2 };
    enum class MappingKind { Upnp = 0, NatPmp = 1 };
    struct PortMapping {
        int port = 0;
        MappingKind kind = MappingKind::Upnp;
        // The LAN address the gateway forwards to.
        std::string internalAddress;
    };
    using Timings = PortForwardingTimings;

    static constexpr const char* kMappingDescription = "Quillmere";
    static constexpr int kLeaseSeconds = 3600;

    explicit PortForwardingManager(std::shared_ptr<NetworkAddressManager> networkAddressManager,
                                   Timings timings = Timings());
    ~PortForwardingManager() override;
    PortForwardingManager(const PortForwardingManager&) = delete;
    PortForwardingManager& operator=(const PortForwardingManager&) = delete;

    // Starts keeping a UDP mapping of port to the same port on this machine; an earlier worker of the
    // interface is stopped first. Returns at once.
    void startPortForwarding(const std::string& interfaceName, int port) override;
    // Returns after the interface's worker has removed its mapping and ended. Never from a worker.
    void stopPortForwarding(const std::string& interfaceName) override;
    // Asks the worker to remove its mapping and end, without waiting; a later start of the interface or the
    // destructor joins it.
    void releasePortForwarding(const std::string& interfaceName) override;
    // For the network-change monitor: every worker checks at once whether the device's LAN address moved,
    // and if so removes its mapping and maps again from the new address. Returns at once; any thread.
    void handleNetworkChange() override;

    std::optional<PortMapping> activeMapping(const std::string& interfaceName);

private:
    struct InterfaceSignal {
        std::mutex mutex;
        std::condition_variable condition;
        std::atomic<bool> stop{false};
        std::atomic<bool> networkChanged{false};
    };

    void portForwardingWorker(const std::string& interfaceName, int port);
    bool tryPortForwarding(const std::string& interfaceName, int port);
    bool tryUpnpMapping(const std::string& interfaceName, int port, const std::string& localAddress,
                        bool& gatewayFound);
    bool tryNatPmpMapping(const std::string& interfaceName, int port, const std::string& localAddress,
                          bool upnpAvailable);
    void removePortForwarding(const std::string& interfaceName, int port);
    void removeUpnpMapping(const std::string& interfaceName, const PortMapping& mapping);
    void removeNatPmpMapping(const std::string& interfaceName, const PortMapping& mapping);
    // A refusal's reason: a warning in the first failed attempt of a run, quieter afterwards.
    void noteRefusal(const std::string& interfaceName, const QString& message);
    // Waits until stop, a network change or the limit; true when stopping.
    bool waitFor(InterfaceSignal& signal, std::chrono::milliseconds limit);
    bool stopRequested(InterfaceSignal& signal);
    // The device moved since its mapping was made: remove it so it never points at a stranger.
    void removeIfMoved(const std::string& interfaceName, int port);

    std::shared_ptr<InterfaceSignal> signalFor(const std::string& interfaceName);
    void setStatus(const std::string& interfaceName, ForwardingStatus status);
    ForwardingStatus statusOf(const std::string& interfaceName);
    void recordMapping(const std::string& interfaceName, PortMapping mapping);
    void eraseMapping(const std::string& interfaceName);

    std::shared_ptr<NetworkAddressManager> networkAddressManager;
    const Timings timings;
    std::atomic<int> lastGatewayOutcome{0};

    std::mutex tablesMutex;
    std::unordered_map<std::string, std::thread> workerThreads;
    std::unordered_map<std::string, std::shared_ptr<InterfaceSignal>> interfaceSignals;
    std::unordered_map<std::string, ForwardingStatus> statuses;
    std::unordered_map<std::string, PortMapping> activeMappings;
};

}  // namespace WireGuard
