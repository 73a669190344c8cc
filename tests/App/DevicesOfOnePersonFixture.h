#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "ServerAndClientProgramsFixture.h"

namespace QuillmereTest {

// Two Quillmere programs of one person, each its own Linux user with its own helper in a namespace of its own,
// on one LAN behind the NAT lab's router, with the web service in the lab's internet; driven only as a person
// drives them.
class DevicesOfOnePersonFixture : public ServerAndClientProgramsFixture {
protected:
    static constexpr const char* kEmail = "devices-in-contact@lab.test";

    void SetUp() override {
        ServerAndClientProgramsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::None);
        startService(lab.internet, NatLabAddresses::kStunPrimary, analyticsToken());
        ASSERT_FALSE(HasFailure()) << serviceLog();
        startPrograms(lab.client, addClientLanHost(lab), clientSettings(), clientHasDesktop());
    }

    // Lines of the client program's settings file, from its [General] group on.
    virtual std::string clientSettings() const { return {}; }
    // Whether the client program runs on a stand-in desktop that takes its tray icon and notices.
    virtual bool clientHasDesktop() const { return false; }
    // The analytics project token the service takes events for; none: no analytics in the lab.
    virtual std::string analyticsToken() const { return {}; }

    std::pair<std::string, std::string> signInAndLinkBoth() {
        return ServerAndClientProgramsFixture::signInAndLinkBoth(kEmail);
    }

    // The client presses "Connect" in the server's row, the only one in its list of servers, and both sides see
    // a WireGuard handshake.
    void connectClientToServer(const std::string& serverId) {
        ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return granted(serverId); }))
            << lastWindowUseOutput() << logs(*server) << logs(*client) << serviceLog();
        ASSERT_TRUE(waitUntil([&] { return hasHandshake(handshakes(*client)) && hasHandshake(handshakes(*server)); },
                              kStartLimit))
            << handshakes(*client) << handshakes(*server) << logs(*client) << logs(*server);
    }

    // The line under the connect control, as a screen reader reads it.
    std::string dockLine(const LabProgram& program) { return windowText(program, "onnect"); }

    // The latency a read of the connect dock shows ("Connected · N ms"); nothing while it shows none.
    static std::optional<int> shownLatency(const std::string& shown) {
        std::smatch latency;
        if (!std::regex_search(shown, latency, std::regex("Connected \xC2\xB7 ([0-9]+) ms"))) return std::nullopt;
        return std::stoi(latency[1].str());
    }

    // True when the connect dock shows the client's connection standing.
    bool showsConnected(const LabProgram& program) { return showsConnected(dockLine(program)); }
    static bool showsConnected(const std::string& dock) {
        return std::regex_search(dock, std::regex("(^|\n)Connected($|\n| )"));
    }

    // The client's dock shows the connection standing with its latency; from one read of the window.
    bool showsLatencyAndConnected() {
        const std::string dock = dockLine(*client);
        return shownLatency(dock).has_value() && showsConnected(dock);
    }
    // The client's dock shows neither a standing connection nor a latency; from one read of the window.
    bool showsNoConnection() {
        const std::string dock = dockLine(*client);
        return !showsConnected(dock) && !shownLatency(dock);
    }

    bool logHas(const LabProgram& program, const std::string& text) const {
        return programLog(program).find(text) != std::string::npos;
    }

    NatLab lab;
};

}  // namespace QuillmereTest
