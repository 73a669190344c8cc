#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Helper/IPCListener/Common/UapiConfig.h"
#include "Helper/IPCListener/Win/NetworkConfiguration/INetworkConfiguration.h"
#include "Helper/IPCListener/Win/NetworkConfiguration/RoutingRecords.h"
#include "Helper/IPCListener/Win/PacketServices/IPacketServices.h"
#include "Helper/IPCListener/Win/Server/HealthCheckReplySummary.h"
#include "Helper/IPCListener/Win/Server/NamedPipeServerWin.h"
#include "Helper/IPCListener/Win/Server/TransferStatsRecord.h"
#include "Os/ChildProcess.h"
#include "Os/ChildProcessLauncher.h"
#include "Os/WireGuardControlSocket.h"

struct HelperSettings {
    std::string socketPath = "/run/quillmere/helper.sock";
    // Besides root, members of this group may send commands.
    std::string allowedGroup = "quillmere";
    // When set, this user alone besides root may send commands, in place of the group's members.
    std::optional<uid_t> allowedUser;
    std::string stateDirectory = "/var/lib/quillmere";
    // The userspace WireGuard program and its arguments before the interface name; empty: none to run.
    std::vector<std::string> wireguardGoCommand;
};

// The helper's one service object: the command socket, the command dispatcher and the state of the
// running tunnels. Commands run one at a time, whichever connection sent them, except the exchanges of STUN_BIND
// and NAT_TYPE_CHECK with outside servers, which hold no other caller; run() is the service's run loop.
class WireGuardHelperWin {
public:
    // Shared with the thread of an asynchronous NAT-type check.
    struct NatTypeCheck {
        std::mutex mutex;
        bool running = false;
        std::u16string result;
    };

    WireGuardHelperWin(HelperSettings settings, std::unique_ptr<INetworkConfiguration> networkConfiguration,
                       std::unique_ptr<IPacketServices> packetServices);
    WireGuardHelperWin(const WireGuardHelperWin&) = delete;
    WireGuardHelperWin& operator=(const WireGuardHelperWin&) = delete;
    ~WireGuardHelperWin();

    // Serves commands until SHUTDOWN or requestStop, then stops the server and every tunnel and undoes
    // their routes and DNS. False when the command socket could not be opened.
    bool run();
    // The service's stop control; safe from any thread, including a signal watcher.
    void requestStop();

    // The message handler of the command socket; caller is who sent the request.
    void handleRequest(const Os::PeerCredentials& caller, const std::u16string& request, std::u16string& response);

    bool hasInterfaceState(const std::u16string& name) const;
    bool isFullTunnel(const std::u16string& interfaceName) const;
    std::optional<std::u16string> fullTunnelFor(const std::u16string& tunnel,
                                                const std::optional<std::u16string>& host);
    std::u16string interfaceForListenPort(std::uint16_t port);

    // Routing-exception bookkeeping after a configuration change.
    void pickNewestTunnelRecord(const std::u16string& tunnel, std::optional<ServerEndpointRecord>& pick) const;
    std::vector<std::u16string> wantedRoutingExceptions(const std::u16string& interfaceName) const;
    void recordPeerEndpointHosts(const std::u16string& interfaceName, const std::vector<std::u16string>& hosts);
    void pruneRoutingExceptions(const std::u16string& interfaceName);

    // Health checks and NAT type.
    std::string getHealthCheckData(const std::u16string& interfaceName);
    void countHealthCheckReply(const std::string& json);
    std::u16string natTypeReply(std::uint16_t localPort);
    // A local port the caller may have the helper bind; false, logged, for a privileged port of a caller not root.
    bool mayBindLocalPort(std::uint16_t localPort, const char* command) const;
    std::u16string getNatUnavailableReason() const;

    // Userspace WireGuard processes and their UAPI.
    bool createInterface(const std::optional<std::u16string>& requestedName, std::u16string& name);
    // Ends the tunnel and undoes what was done for it, even when its end is not confirmed; true when it is.
    bool removeInterface(const std::u16string& name);
    void stopAllInstances();
    std::string getConfiguration(const std::u16string& interfaceName);
    bool setConfiguration(const std::u16string& interfaceName, const std::vector<std::u16string>& lines,
                          bool& portInUse);
    bool setIncrementalConfiguration(const std::u16string& interfaceName, const std::vector<std::u16string>& lines,
                                     bool& portInUse);
    std::optional<std::string> stunThroughTunnel(const std::u16string& interfaceName, const std::string& host,
                                                 std::uint16_t port);
    void forgetCachedConfiguration(const std::u16string& interfaceName);

    RoutingRecords& routingRecords() { return routing; }

private:
    using CommandHandler = void (WireGuardHelperWin::*)(std::u16string_view arguments, std::u16string& response);
    struct Command {
        std::u16string_view word;
        bool wholeRequest;  // the request must equal the word; otherwise it must begin with it
        CommandHandler handler;
    };
    static const Command kCommands[];

    void logRequest(const std::u16string& request) const;
    void logResponse(const std::u16string& request, const std::u16string& response) const;

    void handlePing(std::u16string_view arguments, std::u16string& response);
    void handleGetConfiguration(std::u16string_view arguments, std::u16string& response);
    void handleGetHealthCheckData(std::u16string_view arguments, std::u16string& response);
    void handleStatus(std::u16string_view arguments, std::u16string& response);
    void handleResetHelper(std::u16string_view arguments, std::u16string& response);
    void handleReserveUdpPort(std::u16string_view arguments, std::u16string& response);
    struct StunBindPlan {
        std::uint16_t localPort = 0;
        std::vector<StunEndpoint> servers;
        bool serverNamed = false;
        // The tunnel whose socket holds localPort; empty when none does.
        std::u16string tunnel;
    };
    // Under the request lock: the caller's checks and what to ask; empty when the arguments are refused.
    std::optional<StunBindPlan> planStunBind(const Os::PeerCredentials& caller, std::u16string_view arguments);
    // Without it: the exchanges, which wait on outside servers.
    std::u16string runStunBind(const StunBindPlan& plan);
    void handleNatTypeCheckAsync(std::u16string_view arguments, std::u16string& response);
    void handleNatTypeResult(std::u16string_view arguments, std::u16string& response);
    // Under the request lock: the local port the caller may have the check use; empty when refused. The check
    // itself runs without the lock.
    std::optional<std::uint16_t> natTypeCheckPort(const Os::PeerCredentials& caller, std::u16string_view arguments);
    void handleCreateInterface(std::u16string_view arguments, std::u16string& response);
    void handleRemoveInterface(std::u16string_view arguments, std::u16string& response);
    void handleBlackholeIpv6(std::u16string_view arguments, std::u16string& response);
    void handleSetDns(std::u16string_view arguments, std::u16string& response);
    void handleConfigureInterface(std::u16string_view arguments, std::u16string& response);
    void handleSetIncrementalConfiguration(std::u16string_view arguments, std::u16string& response);
    void handleSetConfiguration(std::u16string_view arguments, std::u16string& response);
    void handleSetServerEndpointIp(std::u16string_view arguments, std::u16string& response);
    void handleAddRoutingException(std::u16string_view arguments, std::u16string& response);
    void handleRemoveRoutingException(std::u16string_view arguments, std::u16string& response);
    void handleUpdateRoutingExceptions(std::u16string_view arguments, std::u16string& response);
    void handleShutdown(std::u16string_view arguments, std::u16string& response);
    void applyConfiguration(std::u16string_view arguments, bool incremental, std::u16string& response);

    void startNatTypeCheck(std::uint16_t localPort);

    // Tunnels belong to the uid that created them; only that uid and root may use them. Each check logs why
    // it refuses.
    bool mayUseTunnel(const std::u16string& interfaceName, std::string_view command) const;
    // The tunnel argument of the routing-exception commands: an interface, or a name of the program's own
    // that stands for the full tunnel it was found to run on.
    bool mayUseTunnelName(const std::u16string& tunnel, std::string_view command) const;
    bool callerOwns(const std::u16string& interfaceName) const;
    // Every line is one the helper knows how to send, for this caller, and the tunnel stays within its
    // peer limit; logs why not.
    bool isSendableConfiguration(const std::u16string& interfaceName, const std::vector<std::u16string>& lines) const;
    bool staysWithinPeerLimit(const std::string& interfaceName, const std::string& getReply,
                              const std::vector<std::string>& lines) const;
    // A member's reset or shutdown: that member's tunnels and UDP port reservations go, others' stay.
    void removeCallersTunnelsAndPorts();

    // Ends one instance (SIGTERM, a wait, SIGKILL when it still runs); true when its end is confirmed.
    bool terminateInstance(const std::u16string& interfaceName);
    bool sendUapiSet(Os::WireGuardControlSocket& socket, const std::u16string& interfaceName,
                     const std::vector<std::vector<std::string>>& batches, bool& portInUse);
    void updateConfigCache(const std::u16string& interfaceName, const std::vector<std::string>& lines);
    void storeCachedConfiguration(const std::u16string& interfaceName, const UapiConfig& config);
    void processTransferStats(const std::u16string& interfaceName, const std::string& reply);
    void runNatTypeCheck(std::uint16_t localPort);

    HelperSettings settings;
    NamedPipeServerWin pipeServer;
    std::unique_ptr<INetworkConfiguration> network;
    std::unique_ptr<IPacketServices> packets;
    // Forks every tunnel process, so that they all die with the helper; outlives instances.
    Os::ChildProcessLauncher processLauncher;
    // Interface name to its userspace WireGuard process.
    std::unordered_map<std::u16string, Os::ChildProcess> instances;
    // Interface name to the uid that created it; meaningful while the interface is in instances.
    std::unordered_map<std::u16string, uid_t> instanceOwners;
    // Held while a command runs: commands come from several connections at once.
    std::mutex requestMutex;
    // Who sent the request being served; root outside requests (start-up, the run loop's stop).
    Os::PeerCredentials requestCaller;
    std::unordered_map<std::u16string, TransferStatsRecord> transferStats;
    // The last "get=1" reply of each interface, to see what changed.
    std::unordered_map<std::u16string, std::string> lastGetReplies;
    RoutingRecords routing;
    std::shared_ptr<NatTypeCheck> natTypeCheck;
    // Joined before a new check starts and at destruction, so it never outlives the services it uses.
    std::thread natTypeCheckWorker;
    HealthCheckReplySummary healthCheckSummary;
    // What each tunnel process was last set to; none when that is not known, after a set that failed.
    std::unordered_map<std::u16string, UapiConfig> uapiConfigCache;
    std::mutex uapiConfigCacheMutex;

    std::atomic<bool> helperRunning{true};
    std::mutex runLoopMutex;
    std::condition_variable runLoopWakeUp;
};
