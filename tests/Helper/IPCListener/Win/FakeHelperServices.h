/*
 * Stands in for the helper's network and packet services, so that a test can run the code above
 * those interfaces without changing the machine. A test sets the public fields first, runs the
 * code and then reads what was recorded. Calls that change something leave a line in the network
 * fake's list, in the order they arrive, while its const queries only return their field. The
 * packet fake keeps separate lists and counters instead. Its NAT check can block on a condition
 * variable, which lets a test look at the caller while a check is under way.
 */
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/NetworkConfiguration/INetworkConfiguration.h"
#include "Helper/IPCListener/Win/PacketServices/IPacketServices.h"
#include "Helper/IPCListener/Win/Server/WideText.h"

namespace QuillmereTest {

// Writes a list as one bracketed word: the words a and b give "[a,b]", and an empty list gives
// "[]". A comma is added only once the text holds something, so an empty word at the front leaves
// no trace.
inline std::string joined(const std::vector<std::u16string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : ",") + toUtf8(word);
    return "[" + text + "]";
}

// Records every call as one line of text and answers with the configured result.
class FakeNetworkConfiguration : public INetworkConfiguration {
public:
    std::vector<std::string> calls;
    // The answer of every method that goes through record(). The line is recorded with false as
    // well, so a test can check both that a step was tried and how its failure was handled.
    bool result = true;
    std::u16string natReason;
    std::vector<std::u16string> dnsInterfaceList;
    bool policyInPlace = false;
    // Returned by routePeerEndpointsAroundTunnel. It starts out without a value, so a test that
    // expects a host list, even an empty one, has to assign it.
    std::optional<std::vector<std::u16string>> routedHosts;
    // Overwritten by each routePeerEndpointsAroundTunnel call, whose line in calls carries only
    // the interface name.
    std::vector<std::u16string> lastUapiLines;
    // Runs inside ADD_ROUTING_EXCEPTION, as the real one looks up the full tunnel while it serves the request.
    std::function<void(const std::u16string& host, const std::u16string& tunnel)> duringAddRoutingException;

    void cleanupPreviousRoutingExceptions() override { calls.push_back("cleanupPreviousRoutingExceptions"); }
    void removeLeftOverNatDiversion() override {
        calls.push_back("removeLeftOverNatDiversion");
        if (duringLeftOverNatRemoval) duringLeftOverNatRemoval();
    }
    // Runs after removeLeftOverNatDiversion has been recorded. Left unset it is skipped, because
    // calling an empty std::function throws.
    std::function<void()> duringLeftOverNatRemoval;
    void removeNameResolutionPolicy(const std::u16string& reason) override {
        calls.push_back("removeNameResolutionPolicy " + toUtf8(reason));
    }
    bool hasNameResolutionPolicy() const override { return policyInPlace; }
    void removeRecordedRoutingExceptions() override { calls.push_back("removeRecordedRoutingExceptions"); }
    void releaseLeftOverPortReservations() override { calls.push_back("releaseLeftOverPortReservations"); }
    // User 0 leaves no suffix: port 51820 gives "reserveUdpPort 51820", and the same port for user
    // 1000 gives "reserveUdpPort 51820 uid 1000".
    bool reserveUdpPort(int port, uid_t user) override {
        return record("reserveUdpPort " + std::to_string(port) + (user == 0 ? "" : " uid " + std::to_string(user)));
    }
    void releaseReservedUdpPorts() override { calls.push_back("releaseReservedUdpPorts"); }
    void releaseReservedUdpPortsOf(uid_t user) override {
        calls.push_back("releaseReservedUdpPortsOf " + std::to_string(user));
    }
    bool blackholeIpv6(const std::u16string& name, const std::u16string& address,
                       const std::vector<std::u16string>& routes) override {
        return record("blackholeIpv6 " + toUtf8(name) + " " + toUtf8(address) + " " + joined(routes));
    }
    bool setDns(const std::u16string& name, const std::vector<std::u16string>& servers) override {
        return record("setDns " + toUtf8(name) + " " + joined(servers));
    }
    void clearDns(const std::u16string& name) override { calls.push_back("clearDns " + toUtf8(name)); }
    std::vector<std::u16string> dnsInterfaces() const override { return dnsInterfaceList; }
    bool configureInterface(const std::u16string& name, const std::u16string& address,
                            const std::vector<std::u16string>& routes) override {
        return record("configureInterface " + toUtf8(name) + " " + toUtf8(address) + " " + joined(routes));
    }
    std::u16string natUnavailableReason() const override { return natReason; }
    void stopNatHandler(const std::string& /*stoppingLine*/) override { calls.push_back("stopNatHandler"); }
    bool removeWinNat() override { return record("removeWinNat"); }
    // Records one line per rule, not one per call, so an empty rule list leaves no line and gets
    // an empty answer. The answers stand in the order of the rules.
    std::vector<bool> ensureFirewallRules(const std::vector<FirewallRule>& rules) override {
        std::vector<bool> inPlace;
        for (const auto& rule : rules) inPlace.push_back(record("ensureFirewallRules " + toUtf8(rule.name)));
        return inPlace;
    }
    void interfaceRemoved(const std::u16string& name) override { calls.push_back("interfaceRemoved " + toUtf8(name)); }
    std::optional<std::vector<std::u16string>> routePeerEndpointsAroundTunnel(
        const std::u16string& name, const std::vector<std::u16string>& lines) override {
        calls.push_back("routePeerEndpointsAroundTunnel " + toUtf8(name));
        lastUapiLines = lines;
        return routedHosts;
    }
    bool setServerEndpointIp(const std::u16string& host, const std::u16string& tunnel) override {
        return record("setServerEndpointIp " + toUtf8(host) + " " + toUtf8(tunnel));
    }
    // The hook runs before the line is recorded, so whatever it causes to be recorded stands ahead
    // of this call. A hook can also still change result for this very call.
    bool addRoutingException(const std::u16string& host, const std::u16string& tunnel) override {
        if (duringAddRoutingException) duringAddRoutingException(host, tunnel);
        return record("addRoutingException " + toUtf8(host) + " " + toUtf8(tunnel));
    }
    bool removeRoutingException(const std::u16string& host, const std::u16string& tunnel) override {
        return record("removeRoutingException " + toUtf8(host) + " " + toUtf8(tunnel));
    }
    bool updateRoutingExceptionsForInterface(const std::u16string& name) override {
        return record("updateRoutingExceptionsForInterface " + toUtf8(name));
    }
    bool restoreOriginalRouting(const std::u16string& name) override {
        return record("restoreOriginalRouting " + toUtf8(name));
    }

private:
    bool record(std::string call) {
        calls.push_back(std::move(call));
        return result;
    }
};

// STUN answers per server host; the NAT-type check can be held until released.
class FakePacketServices : public IPacketServices {
public:
    std::map<std::u16string, std::string> healthJson;
    std::vector<StunEndpoint> servers;
    // Looked up by host alone, so servers that differ only in port share an answer. A host without
    // an entry makes stunBind return nothing, but the attempt is still listed in stunCalls.
    std::map<std::string, std::string> mappedAddressByHost;
    std::vector<std::string> stunCalls;
    NatCheckResult natResult;
    // Changed under mutex_, so read it through natCheckCount() while a check may be running on
    // another thread.
    int natChecks = 0;
    int probeListenerStops = 0;
    std::vector<std::u16string> probeListenerStarts;
    std::vector<std::u16string> probeListenerRemovals;

    std::optional<std::string> healthCheckDataJson(const std::u16string& name) override {
        const auto found = healthJson.find(name);
        if (found == healthJson.end()) return std::nullopt;
        return found->second;
    }
    void startProbeListener(const std::u16string& name, const std::string& address) override {
        probeListenerStarts.push_back(name + u" " + std::u16string(address.begin(), address.end()));
    }
    void stopProbeListener(const std::u16string& name) override { probeListenerRemovals.push_back(name); }
    void stopAllProbeListeners() override { ++probeListenerStops; }
    std::vector<StunEndpoint> defaultStunServers() const override { return servers; }
    std::optional<std::pair<std::string, std::string>> stunBind(const StunEndpoint& server, std::uint16_t localPort,
                                                                double) override {
        // For host stun.example, port 3478 and local port 51820 this gives "stun.example:3478 from
        // 51820".
        stunCalls.push_back(server.host + ":" + std::to_string(server.port) + " from " + std::to_string(localPort));
        const auto found = mappedAddressByHost.find(server.host);
        if (found == mappedAddressByHost.end()) return std::nullopt;
        return std::make_pair(found->second, server.host);
    }
    // Counts the check before waiting, so that natCheckCount() already shows a check that is being
    // held. The wait gives up the mutex, without which releaseNatCheck() could not get in. When
    // nothing is held the condition is true at once and the answer comes without a pause.
    NatCheckResult checkNatBehavior(const std::optional<StunEndpoint>&, std::uint16_t) override {
        std::unique_lock lock(mutex_);
        ++natChecks;
        released_.wait(lock, [this] { return !holdNatCheck_; });
        return natResult;
    }

    // Has to be called before the check reaches its wait; one that has already passed it is not
    // stopped.
    void holdNatCheck() {
        std::lock_guard lock(mutex_);
        holdNatCheck_ = true;
    }
    // The flag changes under the mutex so that a check about to wait cannot miss it. The wake-up
    // comes after the unlock, so the woken threads find the mutex free, and it reaches all held
    // checks.
    void releaseNatCheck() {
        {
            std::lock_guard lock(mutex_);
            holdNatCheck_ = false;
        }
        released_.notify_all();
    }
    int natCheckCount() {
        std::lock_guard lock(mutex_);
        return natChecks;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool holdNatCheck_ = false;
};

}  // namespace QuillmereTest
