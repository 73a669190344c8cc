#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ProgramLabFixture.h"

namespace QuillmereTest {

// A program lab with two programs of one person, a server and a client, and what a test of their contact
// needs: signing both in and putting them in their modes as the person does, pressing a list row's button,
// and reading the tunnels the programs made. Where the two programs sit in the lab is the test's choice.
class ServerAndClientProgramsFixture : public ProgramLabFixture {
protected:
    // The window's lists, in the order of its accessibility tree.
    static constexpr int kServerList = 0;
    // The server overview's list of clients, the only list its window shows.
    static constexpr int kOverviewClientList = 0;

    // Adds and starts the server program in one namespace and the client program in another; clientSettings and
    // serverSettings are lines of each one's settings file as addProgram takes them. With clientDesktop, the
    // client's stand-in desktop runs before it starts, so that it takes the client's tray icon and notices.
    void startPrograms(const std::string& serverNamespace, const std::string& clientNamespace,
                       const std::string& clientSettings = {}, bool clientDesktop = false,
                       const std::string& serverSettings = {}) {
        server = &addProgram("server", serverNamespace, serverSettings);
        ASSERT_FALSE(HasFatalFailure());
        client = &addProgram("client", clientNamespace, clientSettings);
        ASSERT_FALSE(HasFatalFailure());
        if (clientDesktop) startStandInDesktop(*client);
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

    // The stored client tunnel of the program: the text of its .conf file ("" while there is none).
    std::string storedClientTunnel(const LabProgram& program) const {
        const std::string folder = program.dataDirectory() + "/users/" + signedInUserId(program) + "/clientconfigs";
        return readTextTree(folder);
    }

    // Both programs signed in as the same person, put in their modes by the person, linked to the service and
    // announced in those modes; their device ids.
    std::pair<std::string, std::string> signInAndLinkBoth(const std::string& email) {
        std::pair<std::string, std::string> ids;
        [&] {
            ASSERT_TRUE(signIn(*server, email)) << serviceLog();
            ASSERT_TRUE(signIn(*client, email)) << serviceLog();
            ASSERT_TRUE(chooseMode(*server, "server")) << lastWindowUseOutput();
            ASSERT_TRUE(chooseMode(*client, "client")) << lastWindowUseOutput();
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

    // Opens the first client's page on the server's overview, presses its remove button and confirms. Each turn
    // takes the step the window shows: the confirmation may come a moment after its button was pressed, and once
    // the client's page is open its row is out of reach.
    bool removeFirstClientUntil(const LabProgram& program, const std::function<bool()>& done) {
        return waitUntil(
            [&] {
                if (pressButton(program, "Remove Device")) return waitUntil(done, std::chrono::seconds(15));
                if (!pressButton(program, "Remove device")) clickRowEnd(program, kOverviewClientList, 0);
                return false;
            },
            kStartLimit * 2);
    }

    // The text of a row's cell in a table that readTable read, by the column's title.
    static QString cell(const QJsonObject& table, const QJsonArray& row, const QString& column) {
        const qsizetype index = table.value("columns").toArray().toVariantList().indexOf(column);
        return index >= 0 && index < row.size() ? row.at(index).toObject().value("name").toString() : QString();
    }

    // The program's namespace loses (or gets back) its route to the service: connections fail at once.
    void cutOffFromService(const LabProgram& program, bool cut) const {
        const auto result = run(program.networkNamespace,
                                {"ip", "route", cut ? "add" : "del", "unreachable", service().address + "/32"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    // The service is out of the programs' reach, as when it is down: their links end and cannot come back until
    // serviceBack.
    void serviceGone(const std::vector<const LabProgram*>& programs) {
        for (const LabProgram* program : programs) {
            cutOffFromService(*program, true);
            ASSERT_FALSE(HasFatalFailure());
            control("/control/devices/drop", QJsonObject{{"device_id", QString::fromStdString(deviceId(*program))}});
        }
    }
    void serviceBack(const std::vector<const LabProgram*>& programs) {
        for (const LabProgram* program : programs) cutOffFromService(*program, false);
    }

    // The window's notice that the link to the service is down, as a screen reader reads it ("" while none shows).
    std::string linkNotice(const LabProgram& program) {
        const std::string retry = windowText(program, "Retry Now");
        return retry.empty() ? retry : retry + windowText(program, "Quillmere");
    }

    bool granted(const std::string& serverId) const {
        return !deviceState(serverId).value("grants").toArray().isEmpty();
    }

    LabProgram* server = nullptr;
    LabProgram* client = nullptr;
};

}  // namespace QuillmereTest
