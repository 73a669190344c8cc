#pragma once

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "NatLab.h"
#include "NetworkNamespaceFixture.h"

namespace QuillmereTest {

// A small internet in namespaces: a client LAN behind a router with the chosen NAT, an "internet" namespace
// with coturn as an RFC 5780 STUN server on two addresses, and on request a second router (plain NAT, or a NAT
// kind of its own) with a LAN for a server. Built on any fixture derived from NetworkNamespaceFixture, which
// removes it all again.
//
//   client (lan0) ── (lan1) router (wan0) ── (wan1) internet (srv1) ── (wan0) server router (lan1) ── (lan0) server
template <class Base = NetworkNamespaceFixture>
class NatLabFixture : public Base {
protected:
    void TearDown() override {
        stopGateway();
        Base::TearDown();
    }

    struct NatLab {
        std::string client;
        std::string router;
        std::string internet;
        std::string serverRouter;
        std::string server;
        // Further hosts on the client LAN (addClientLanHost), in the order they were added.
        std::vector<std::string> moreClients;
        NatKind routerKind = NatKind::None;
        // Empty without a server side, or when its router does plain masquerade (buildNatLab(kind, true)).
        std::optional<NatKind> serverRouterKind;
    };

    using A = NatLabAddresses;

    NatLab buildNatLab(NatKind kind, bool withServerSide = false) {
        NatLab lab;
        lab.routerKind = kind;
        lab.client = this->addNamespace();
        lab.router = this->addNamespace();
        lab.internet = this->addNamespace();
        this->connect(lab.client, "lan0", std::string(A::kClient) + "/24", lab.router, "lan1",
                      std::string(A::kRouterLan) + "/24");
        const bool gateway = kind == NatKind::UpnpGateway;
        this->connect(lab.router, "wan0", std::string(gateway ? A::kGatewayWan : A::kRouterWan) + "/24", lab.internet,
                      "wan1", std::string(A::kStunPrimary) + "/24");
        this->runOk(lab.internet, {"ip", "addr", "add", std::string(A::kStunAlternate) + "/24", "dev", "wan1"});
        if (gateway) {
            this->runOk(lab.internet, {"ip", "addr", "add", std::string(A::kInternetToGateway) + "/24", "dev", "wan1"});
        }
        this->runOk(lab.client, {"ip", "route", "add", "default", "via", A::kRouterLan});
        this->runOk(lab.router,
                    {"ip", "route", "add", "default", "via", gateway ? A::kInternetToGateway : A::kStunPrimary});
        this->runOk(lab.router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
        // Without NAT the inside addresses are routed like any other network.
        if (kind == NatKind::None) {
            this->runOk(lab.internet, {"ip", "route", "add", A::kClientLan, "via", A::kRouterWan});
        }
        applyRuleset(lab.router, natRouterRuleset(kind));
        if (withServerSide) {
            addServerSide(lab, A::kServerRouterWan, A::kInternetToServerRouter);
            applyRuleset(lab.serverRouter,
                         "table ip natlab {\n  chain postrouting { type nat hook postrouting priority srcnat; "
                         "oifname \"wan0\" masquerade; }\n}\n");
        }
        return lab;
    }

    // A lab with the server side, each router of its own kind. A server router of kind None has no NAT: the
    // internet routes the server's LAN to it, so the server is reached at its own address.
    NatLab buildNatLab(NatKind clientKind, NatKind serverKind) {
        NatLab lab = buildNatLab(clientKind);
        const bool gateway = serverKind == NatKind::UpnpGateway;
        addServerSide(lab, gateway ? A::kServerGatewayWan : A::kServerRouterWan,
                      gateway ? A::kInternetToServerGateway : A::kInternetToServerRouter);
        lab.serverRouterKind = serverKind;
        if (serverKind == NatKind::None) {
            this->runOk(lab.internet, {"ip", "route", "add", A::kServerLan, "via", A::kServerRouterWan});
        }
        applyRuleset(lab.serverRouter, natRouterRuleset(serverKind));
        return lab;
    }

    // One more host on the client LAN, behind the same router and NAT: its address is 10.250.20.3 for the first,
    // then .4 and on. The router's LAN side becomes a bridge when the second host arrives.
    std::string addClientLanHost(NatLab& lab) {
        if (lab.moreClients.empty()) {
            const std::string lan = std::string(A::kRouterLan) + "/24";
            this->runOk(lab.router, {"ip", "link", "add", "br-lan", "type", "bridge"});
            this->runOk(lab.router, {"ip", "addr", "del", lan, "dev", "lan1"});
            this->runOk(lab.router, {"ip", "link", "set", "lan1", "master", "br-lan"});
            this->runOk(lab.router, {"ip", "addr", "add", lan, "dev", "br-lan"});
            this->runOk(lab.router, {"ip", "link", "set", "br-lan", "up"});
        }
        const std::string host = this->addNamespace();
        const std::string port = "lan" + std::to_string(lab.moreClients.size() + 2);
        const std::string address = clientLanHostAddress(lab.moreClients.size());
        this->runOk(lab.router, {"ip", "link", "add", port, "type", "veth", "peer", "name", "lan0", "netns", host});
        this->runOk(lab.router, {"ip", "link", "set", port, "master", "br-lan"});
        this->runOk(lab.router, {"ip", "link", "set", port, "up"});
        this->runOk(host, {"ip", "addr", "add", address + "/24", "dev", "lan0"});
        this->runOk(host, {"ip", "link", "set", "lan0", "up"});
        this->runOk(host, {"ip", "route", "add", "default", "via", A::kRouterLan});
        lab.moreClients.push_back(host);
        return host;
    }

    // The internet sends toward the client's router at most at the rate (in tc's words, "8mbit"): a download
    // takes long enough to be watched as it goes.
    void slowDownTheInternet(const NatLab& lab, const std::string& rate) {
        this->runOk(lab.internet, {"tc", "qdisc", "add", "dev", "wan1", "root", "tbf", "rate", rate, "burst", "32kbit",
                                   "latency", "500ms"});
    }

    // The address of the index-th host that addClientLanHost adds.
    static std::string clientLanHostAddress(std::size_t index) { return "10.250.20." + std::to_string(3 + index); }

    // coturn in the internet namespace; with rfc5780 on both addresses and the alternate port, else on the
    // primary address alone (no OTHER-ADDRESS, change requests not honoured).
    void startStunServer(const NatLab& lab, bool rfc5780 = true) {
        std::vector<std::string> argv{"turnserver", "-n",        "--no-cli", "--no-auth",    "--stun-only",
                                      "--no-tls",   "--no-dtls", "-L",       A::kStunPrimary};
        if (rfc5780) {
            argv.insert(argv.end(),
                        {"-L", A::kStunAlternate, "--alt-listening-port", std::to_string(A::kStunAlternatePort)});
        }
        argv.insert(argv.end(), {"-p", std::to_string(A::kStunPort), "--log-file", "stdout", "--pidfile",
                                 this->scratchDirectory() + "/turnserver.pid"});
        stunStarted_ = true;
        this->start(lab.internet, argv, this->scratchDirectory() + "/turnserver.log");
        ASSERT_TRUE(waitUntil(
            [&] {
                return !this->run(lab.internet, {"ss", "-Hlun", "sport = :" + std::to_string(A::kStunPort)})
                            .output.empty();
            },
            std::chrono::seconds(10)))
            << "coturn does not listen";
    }

    // Debian's miniupnpd on the lab's NatKind::UpnpGateway router, the client's unless only the server's is one
    // (coturn is started first when it is not running: miniupnpd learns its outside address by STUN). Returns
    // once it serves what the options enable.
    void startGateway(const NatLab& lab, const GatewayOptions& options = GatewayOptions()) {
        if (!stunStarted_) startStunServer(lab);
        const bool onServerSide =
            lab.routerKind != NatKind::UpnpGateway && lab.serverRouterKind == NatKind::UpnpGateway;
        const std::string configuration = this->scratchDirectory() + "/miniupnpd.conf";
        std::ofstream(configuration) << miniupnpdConfiguration(options, onServerSide ? A::kServerLan : A::kClientLan);
        gatewayLog_ = this->scratchDirectory() + "/miniupnpd-" + std::to_string(++gatewayStarts_) + ".log";
        // miniupnpd logs every line to syslog as well as to its output; without a syslog socket the C library
        // writes each line to the system console, which is slow enough to stall the whole machine. The console
        // is bound to /dev/null in the mount namespace that quillmere-nsexec makes for it, so the host's stays.
        gatewayPid_ = this->start(onServerSide ? lab.serverRouter : lab.router,
                                  {"sh", "-c", "mount --bind /dev/null /dev/console && exec miniupnpd -d -f \"$1\" -P \"$2\"",
                                   "miniupnpd", configuration, this->scratchDirectory() + "/miniupnpd.pid"},
                                  gatewayLog_);
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string log = gatewayLog();
                return (!options.upnp || log.find("HTTP listening on port") != std::string::npos) &&
                       (!options.natPmp || log.find("Listening for NAT-PMP") != std::string::npos);
            },
            std::chrono::seconds(20)))
            << "miniupnpd does not serve:\n"
            << gatewayLog();
    }

    // miniupnpd can spin at full load while it shuts down (its goodbye notices wait for sends that never go);
    // one that has not ended soon after SIGTERM is killed, so it cannot slow every other test on the machine.
    void stopGateway() {
        if (gatewayPid_ > 0 && !this->stop(gatewayPid_, std::chrono::seconds(2))) {
            ::kill(gatewayPid_, SIGKILL);
            this->stop(gatewayPid_);
        }
        gatewayPid_ = -1;
    }

    // What the running (or last) miniupnpd wrote.
    std::string gatewayLog() const {
        std::ifstream file(gatewayLog_);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // "host:port" of the lab's STUN server, as the helper's --stun-servers takes it.
    static std::string stunServerOption() { return std::string(A::kStunPrimary) + ":" + std::to_string(A::kStunPort); }

private:
    bool stunStarted_ = false;
    pid_t gatewayPid_ = -1;
    int gatewayStarts_ = 0;
    std::string gatewayLog_;

    // The server router and its LAN, the router's outside link on routerWan (the internet's end internetSide);
    // its ruleset is the caller's.
    void addServerSide(NatLab& lab, const char* routerWan, const char* internetSide) {
        lab.serverRouter = this->addNamespace();
        lab.server = this->addNamespace();
        this->connect(lab.internet, "srv1", std::string(internetSide) + "/24", lab.serverRouter, "wan0",
                      std::string(routerWan) + "/24");
        this->connect(lab.server, "lan0", std::string(A::kServer) + "/24", lab.serverRouter, "lan1",
                      std::string(A::kServerRouterLan) + "/24");
        this->runOk(lab.server, {"ip", "route", "add", "default", "via", A::kServerRouterLan});
        this->runOk(lab.serverRouter, {"ip", "route", "add", "default", "via", internetSide});
        this->runOk(lab.serverRouter, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
        this->runOk(lab.internet, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    }

    void applyRuleset(const std::string& networkNamespace, const std::string& ruleset) {
        const std::string path = this->scratchDirectory() + "/" + networkNamespace + ".nft";
        std::ofstream(path) << ruleset;
        this->runOk(networkNamespace, {"nft", "-f", path});
    }
};

}  // namespace QuillmereTest
