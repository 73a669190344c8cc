// The person running a server sees in its window what each client device moved through the tunnel: two programs
// of one person on one LAN, both signed out and in again under screen readers, the client connected through
// its window, traffic sent through the tunnel, and the server's statistics read through AT-SPI against the counters
// WireGuard itself keeps.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "DevicesOfOnePersonFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::readTextFile;
using QuillmereTest::ShownExtents;
using QuillmereTest::waitUntil;

struct Transfer {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

class ServerRuntimeStatsEndToEndTest : public QuillmereTest::DevicesOfOnePersonFixture {
protected:
    // The byte counters of the namespace's only WireGuard peer ("interface peer received sent").
    std::optional<Transfer> transfer(const LabProgram& program) const {
        std::istringstream lines(run(program.networkNamespace, {"wg", "show", "all", "transfer"}).output);
        std::string interface, peer;
        Transfer counted;
        if (!(lines >> interface >> peer >> counted.received >> counted.sent)) return std::nullopt;
        if (lines >> interface) return std::nullopt;
        return counted;
    }

    // The exact counts the overview's row offers to a screen reader ("..., received N bytes, sent M bytes").
    static std::optional<Transfer> shownBytes(const std::string& rowText) {
        static const QRegularExpression counts(QStringLiteral("received (\\d+) bytes, sent (\\d+) bytes"));
        const auto match = counts.match(QString::fromStdString(rowText));
        if (!match.hasMatch()) return std::nullopt;
        return Transfer{match.captured(1).toULongLong(), match.captured(2).toULongLong()};
    }

    // How often the reader walked the window's tree so far.
    static std::size_t walks(const std::string& readerOutput) {
        const std::string text = readTextFile(readerOutput);
        std::size_t count = 0;
        for (auto at = text.find("walked "); at != std::string::npos; at = text.find("walked ", at + 1)) ++count;
        return count;
    }

    // How the program answered the reader over all its walks: walks, the longest, the slowest answer, the answers
    // over 100 ms, and the failed answers by their message (each walk's line counts those of all walks so far).
    static std::string readerFigures(const std::string& readerOutput) {
        static const QRegularExpression walked(QStringLiteral(
            "walked \\d+: \\d+ elements, \\d+ questions in ([\\d.]+) s, slowest answer (\\d+) ms, (\\d+) over \\d+ ms, "
            "failures (.*)"));
        std::size_t walkCount = 0, late = 0;
        double longestWalk = 0, slowestAnswer = 0;
        std::string failures;
        for (auto each = walked.globalMatch(QString::fromStdString(readTextFile(readerOutput))); each.hasNext();) {
            const auto match = each.next();
            ++walkCount;
            longestWalk = std::max(longestWalk, match.captured(1).toDouble());
            slowestAnswer = std::max(slowestAnswer, match.captured(2).toDouble());
            late += match.captured(3).toULongLong();
            failures = match.captured(4).toStdString();
        }
        std::ostringstream figures;
        figures << walkCount << " walks, the longest " << longestWalk << " s, slowest answer " << slowestAnswer
                << " ms, " << late << " answers over 100 ms, failures " << failures;
        return figures.str();
    }

    // What the program's window shows once the person is home: the overview's card or the list of servers.
    static std::string homeText(const std::string& mode) {
        return mode == "server" ? "Connected devices" : "Your Devices";
    }

    // The person presses the buttons one after the other, each once it shows; the program lives through each press.
    void pressInTurn(const LabProgram& program, const std::string& mode, std::initializer_list<const char*> buttons) {
        for (const char* button : buttons) {
            ASSERT_TRUE(waitUntil([&] { return programEnded(program) || pressButton(program, button); },
                                  std::chrono::seconds(30)))
                << lastWindowUseOutput();
            ASSERT_FALSE(programEnded(program)) << "the " << mode << " program ended at " << button << "\n"
                                                << logs(program);
        }
    }

    // The person opens the settings and goes back home with the back arrow.
    void settingsAndBack(LabProgram& program, const std::string& mode) {
        pressInTurn(program, mode, {"Settings", "Back"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitUntil([&] { return programEnded(program) || !windowText(program, homeText(mode)).empty(); },
                              kStartLimit))
            << lastWindowUseOutput();
        ASSERT_FALSE(programEnded(program)) << "the " << mode << " program ended on its way back from the settings\n"
                                            << logs(program);
    }

    // The person signs the program out in its settings, and in again in the same mode: its window comes back home,
    // and its program never stopped on the way.
    void signOutAndInAgain(LabProgram& program, const std::string& mode, const std::string& id) {
        pressInTurn(program, mode, {"Settings", "Sign Out"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitUntil([&] { return signedInUserId(program).empty() || programEnded(program); }, kStartLimit))
            << logs(program);
        ASSERT_FALSE(programEnded(program)) << "the " << mode << " program ended at its sign-out\n" << logs(program);
        ASSERT_TRUE(signIn(program, kEmail)) << serviceLog();
        ASSERT_TRUE(chooseMode(program, mode)) << lastWindowUseOutput();
        ASSERT_TRUE(waitUntil([&] { return linked(id) && !windowText(program, homeText(mode)).empty(); }, kStartLimit))
            << lastWindowUseOutput() << logs(program) << serviceLog();
        ASSERT_FALSE(programEnded(program)) << "the " << mode << " program ended after its sign-in\n" << logs(program);
    }

    // Each showing element with the name is where a screen reader is told it is: its place on the screen is its
    // window's place on the display plus its place within the window.
    void expectShownWhereTheWindowIs(const LabProgram& program, const std::string& name) {
        const auto window = windowOnDisplay(program);
        ASSERT_TRUE(window) << "the display holds no window of the program";
        const auto shown = shownExtents(program, name);
        ASSERT_FALSE(shown.empty()) << lastWindowUseOutput();
        for (const ShownExtents& element : shown) {
            EXPECT_EQ(element.screenX, window->x + element.windowX) << name << " in a window at " << window->x;
            EXPECT_EQ(element.screenY, window->y + element.windowY) << name << " in a window at " << window->y;
            EXPECT_LE(element.windowY + element.height, window->height) << name;
        }
    }

    // True once the program has ended (by itself: the lab ends it only in TearDown).
    bool programEnded(const LabProgram& program) {
        if (!endedPrograms.contains(program.programPid) && ended(program.programPid))
            endedPrograms.insert(program.programPid);
        return endedPrograms.contains(program.programPid);
    }
    std::set<pid_t> endedPrograms;

    // Trips into the settings and back, and sign-outs each with a sign-in after it, per program.
    static constexpr int kSettingsCycles = 15;
    static constexpr int kSignOutCycles = 3;
};

// The person signs each program out and in again, a few times, with a screen reader reading all of its window, before
// the client came: the programs live through it, and the server's window is as live as after a start, its notice of a
// service out of reach included. Once the client is connected, the person goes into the settings and back on both,
// many times, with the rows of the connection in the windows.
TEST_F(ServerRuntimeStatsEndToEndTest, TheServersWindowShowsTheClientsTrafficAsWireGuardCountsIt) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
    // A screen reader follows each window all the while: each sign-out, sign-in and settings trip replaces widgets
    // it reads.
    const std::string serverReader = followWindow(*server);
    const std::string clientReader = followWindow(*client);
    const std::pair<LabProgram*, std::string> programs[] = {{server, "server"}, {client, "client"}};
    for (int cycle = 1; cycle <= kSignOutCycles; ++cycle) {
        for (const auto& [program, mode] : programs) {
            SCOPED_TRACE(mode + " sign-out " + std::to_string(cycle));
            signOutAndInAgain(*program, mode, program == server ? serverId : clientId);
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    serviceGone({server});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil([&] { return !linkNotice(*server).empty(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*server);
    serviceBack({server});
    ASSERT_TRUE(
        waitUntil([&] { return linked(serverId) && deviceState(serverId).value("mode") == "server"; }, kStartLimit))
        << logs(*server) << serviceLog();

    connectClientToServer(serverId);
    ASSERT_FALSE(HasFatalFailure());
    const std::string serverTunnel = tunnelAddress(*server);
    ASSERT_FALSE(serverTunnel.empty());

    // 400 echo requests of 1200 bytes, within the tunnel's MTU of 1280, and their replies.
    constexpr std::uint64_t kRequests = 400;
    constexpr std::uint64_t kPayloadBytes = 1200;
    const auto idle = transfer(*server);
    ASSERT_TRUE(idle) << run(server->networkNamespace, {"wg", "show", "all", "transfer"}).output;
    const auto pinged = run(client->networkNamespace,
                            {"ping", "-q", "-c", std::to_string(kRequests), "-i", "0.005", "-s",
                             std::to_string(kPayloadBytes), "-W", "5", serverTunnel},
                            std::chrono::seconds(120));
    ASSERT_TRUE(pinged.succeeded()) << pinged.output;
    const auto afterTraffic = transfer(*server);
    ASSERT_TRUE(afterTraffic);
    ASSERT_GE(afterTraffic->received - idle->received, kRequests * kPayloadBytes);
    ASSERT_GE(afterTraffic->sent - idle->sent, kRequests * kPayloadBytes);

    // The window refreshes once a second while the counters may still grow: what it shows must lie between two
    // reads of WireGuard's counters, one just before and one just after the window is read.
    std::string row;
    Transfer before, after;
    std::optional<Transfer> shown;
    const bool agrees = waitUntil(
        [&] {
            before = transfer(*server).value_or(Transfer{});
            row = windowText(*server, "received ");
            after = transfer(*server).value_or(Transfer{});
            shown = shownBytes(row);
            return shown && before.received <= shown->received && shown->received <= after.received &&
                   before.sent <= shown->sent && shown->sent <= after.sent;
        },
        kStartLimit);
    EXPECT_TRUE(agrees) << "received: WireGuard " << before.received << ".." << after.received << ", window "
                        << (shown ? shown->received : 0) << "; sent: WireGuard " << before.sent << ".." << after.sent
                        << ", window " << (shown ? shown->sent : 0) << "\n"
                        << lastWindowUseOutput() << logs(*server);
    EXPECT_GE(shown ? shown->received : 0, afterTraffic->received);

    // Both devices sit on one LAN: the row names the way the client came.
    EXPECT_NE(row.find("Local Network"), std::string::npos) << lastWindowUseOutput();

    for (const auto& [program, mode] : programs) {
        SCOPED_TRACE(mode);
        expectShownWhereTheWindowIs(*program, "Settings");
    }

    const std::size_t serverWalksBefore = walks(serverReader);
    const std::size_t clientWalksBefore = walks(clientReader);
    for (int cycle = 1; cycle <= kSettingsCycles; ++cycle) {
        for (const auto& [program, mode] : programs) {
            SCOPED_TRACE(mode + " settings trip " + std::to_string(cycle));
            settingsAndBack(*program, mode);
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    EXPECT_GT(walks(serverReader), serverWalksBefore) << "the reader stopped reading the server's window\n"
                                                      << readTextFile(serverReader);
    EXPECT_GT(walks(clientReader), clientWalksBefore) << "the reader stopped reading the client's window\n"
                                                      << readTextFile(clientReader);
    std::cout << "whole-tree walks: server " << readerFigures(serverReader) << "; client " << readerFigures(clientReader)
              << "\n";
    // The parts of the windows' lists (their viewports, rows and scroll bars) come and go with every refresh: each
    // has a place the reader is told without Qt's complaint.
    for (const auto& [program, mode] : programs)
        EXPECT_EQ(logs(*program).find("Fix my children"), std::string::npos) << mode;
}

}  // namespace
