// The listen-port reservation against a recording sysctl: what it reads and logs, and whose ports each release
// gives back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "Helper/IPCListener/Win/NetworkConfiguration/UdpPortReservation.h"
#include "Platform/SystemNetworkState.h"
#include "support/CapturedCoreLog.h"
#include "support/RecordingCommandRunner.h"
#include "support/ReservedPortsKernel.h"

namespace {

// Each test gets its own temporary directory for the state file, so ports recorded by one test
// cannot turn up in another.
class UdpPortReservationTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillmere-udpports-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    Os::StateFile state() const { return Os::StateFile(SystemNetworkState::stateFilePath(directory)); }

    std::string directory;
};

TEST_F(UdpPortReservationTest, TheReservationsItFindsAreOneLogEntry) {
    // The capture spans both rounds of the loop; the text is read once afterwards and must hold an
    // entry for each.
    QuillmereTest::CapturedCoreLog log{"udpreservation"};
    for (const char* found : {"", "8000-8010,9000"}) {
        SCOPED_TRACE(found);
        QuillmereTest::RecordingCommandRunner runner;
        runner.answer("-n net.ipv4.ip_local_reserved_ports", found);
        UdpPortReservation reservation(runner, state());
        EXPECT_TRUE(reservation.reserveUdpPort(51820, 0));
        EXPECT_FALSE(runner.matching("-w net.ipv4.ip_local_reserved_ports=").empty());
    }
    const std::string text = log.text();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] reserveUdpPort: Current UDP exclusions: none\n)"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] reserveUdpPort: Current UDP exclusions: 8000-8010,9000\n)")))
        << text;
    // This searches for a backslash followed by the letter n, the trace a line break would leave
    // if it were escaped into the entry.
    EXPECT_EQ(text.find("\\n"), std::string::npos) << text;
}

// A member's program resets the helper at every start and quit: each reset gives that member's ports back, a port
// another member holds too stays, and the bound counts what each member holds now.
TEST_F(UdpPortReservationTest, AUsersReleaseGivesBackThatUsersPortsOnly) {
    constexpr uid_t kAlice = 60001;
    constexpr uid_t kBob = 60002;
    // Port 40000 is in the list before any reservation and belongs to neither user, so it has to
    // survive every release.
    QuillmereTest::ReservedPortsKernel kernel("40000");
    UdpPortReservation reservation(kernel, state());
    EXPECT_TRUE(reservation.reserveUdpPort(50100, kBob));
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        // Seven new ports per round: 50001 to 50007, then 50008 to 50014, then 50015 to 50021.
        // With 50100 that makes eight, so 50200 is refused. If released ports still counted, the
        // second round would already fail at 50008.
        for (int port = 50001 + start * 7; port < 50008 + start * 7; ++port) {
            EXPECT_TRUE(reservation.reserveUdpPort(port, kAlice)) << port;
        }
        EXPECT_TRUE(reservation.reserveUdpPort(50100, kAlice));
        EXPECT_FALSE(reservation.reserveUdpPort(50200, kAlice)) << "more than eight for one user";
        EXPECT_TRUE(reservation.reserveUdpPort(50201, kBob)) << "the bound is each user's own";
        reservation.releaseReservedPortsOf(kAlice);
        // Port 50100 stays because the other user still holds it; the seven ports of this round
        // are gone.
        EXPECT_EQ(kernel.list, "40000,50100,50201");
        reservation.releaseReservedPortsOf(kBob);
        EXPECT_EQ(kernel.list, "40000");
        // Taking 50100 again gives the next round a port that both users hold. After the last
        // round it is what releaseReservedPorts has to give back.
        EXPECT_TRUE(reservation.reserveUdpPort(50100, kBob));
    }
    reservation.releaseReservedPorts();
    EXPECT_EQ(kernel.list, "40000");
}

}  // namespace
