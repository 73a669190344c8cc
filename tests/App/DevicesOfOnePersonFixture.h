#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <functional>
#include <regex>
#include <string>
#include <utility>

#include "ProgramLabFixture.h"

namespace QuillmereTest {

// Two Quillmere programs of one person, each its own Linux user with its own helper in a namespace of its own,
// on one LAN behind the NAT lab's router, with the web service in the lab's internet; driven only as a person
// drives them.
class DevicesOfOnePersonFixture : public ProgramLabFixture {
protected:
    static constexpr const char* kEmail = "devices-in-contact@lab.test";
    // The window's lists, in the order of its accessibility tree.
    static constexpr int kServerList = 0;
    static constexpr int kClientList = 1;

    void SetUp() override {
        ProgramLabFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::None);
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
        server = &addProgram("server", lab.client);
        ASSERT_FALSE(HasFatalFailure());
        client = &addProgram("client", addClientLanHost(lab));
        ASSERT_FALSE(HasFatalFailure());
        startProgram(*server);
        ASSERT_FALSE(HasFatalFailure());
        startProgram(*client);
    }

    // True when the service holds an open link of the device.
    bool linked(const std::string& device) const {
        for (const auto& link : control("/control/links").value("links").toArray()) {
            if (link.toObject().value("device_id").toString().toStdString() == device) return true;
        }
        return false;
    }

    // Every "interface peer handshake-time" line of the namespace's WireGuard interfaces.
    std::string handshakes(const LabProgram& program) const {
        return run(program.networkNamespace, {"wg", "show", "all", "latest-handshakes"}).output;
    }

    static bool hasHandshake(const std::string& lines) {
        return std::regex_search(lines, std::regex("\\t[1-9][0-9]*\\n"));
    }

    // The IPv4 address of the namespace's tunnel interface ("" while there is none).
    std::string tunnelAddress(const LabProgram& program) const {
        const std::string lines = run(program.networkNamespace, {"ip", "-o", "-4", "addr", "show"}).output;
        std::smatch address;
        return std::regex_search(lines, address, std::regex("utun[0-9]+\\s+inet ([0-9.]+)/")) ? address[1].str()
                                                                                              : std::string();
    }

    // Both programs signed in as the same person, put in their modes by the person, linked to the service and
    // announced in those modes; their device ids.
    std::pair<std::string, std::string> signInAndLinkBoth() {
        std::pair<std::string, std::string> ids;
        [&] {
            ASSERT_TRUE(signIn(*server, kEmail)) << serviceLog();
            ASSERT_TRUE(signIn(*client, kEmail)) << serviceLog();
            ASSERT_TRUE(chooseItem(*server, "Server")) << lastWindowUseOutput();
            ASSERT_TRUE(chooseItem(*client, "Client")) << lastWindowUseOutput();
            for (const auto& [program, mode] : {std::pair{server, "server"}, std::pair{client, "client"}}) {
                ASSERT_TRUE(waitUntil(
                    [&] {
                        const std::string id = deviceId(*program);
                        return !id.empty() && linked(id) && deviceState(id).value("mode").toString() == mode;
                    },
                    kStartLimit))
                    << logs(*program) << serviceLog();
            }
            ids = {deviceId(*server), deviceId(*client)};
        }();
        return ids;
    }

    // The person presses the button at the end of the only row of one of the program's lists until the service
    // shows what the press brings about: like a person, the test presses again when a press landed before the
    // row's button was enabled (the newest list not shown yet).
    bool pressRowButtonUntil(const LabProgram& program, int list, const std::function<bool()>& done) {
        return waitUntil([&] { return clickRowEnd(program, list, 0) && waitUntil(done, std::chrono::seconds(15)); },
                         kStartLimit * 2);
    }

    bool granted(const std::string& serverId) const {
        return !deviceState(serverId).value("grants").toArray().isEmpty();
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

    NatLab lab;
    LabProgram* server = nullptr;
    LabProgram* client = nullptr;
};

}  // namespace QuillmereTest
