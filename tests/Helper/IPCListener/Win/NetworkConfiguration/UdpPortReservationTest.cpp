// The listen-port reservation against a recording sysctl: what it reads and logs.
#include <gtest/gtest.h>

#include <regex>

#include "Helper/IPCListener/Win/NetworkConfiguration/UdpPortReservation.h"
#include "support/CapturedCoreLog.h"
#include "support/RecordingCommandRunner.h"

namespace {

TEST(UdpPortReservationTest, TheReservationsItFindsAreOneLogEntry) {
    QuillmereTest::CapturedCoreLog log{"udpreservation"};
    for (const char* found : {"", "8000-8010,9000"}) {
        SCOPED_TRACE(found);
        QuillmereTest::RecordingCommandRunner runner;
        runner.answer("-n net.ipv4.ip_local_reserved_ports", found);
        UdpPortReservation reservation(runner);
        EXPECT_TRUE(reservation.reserveUdpPort(51820));
        EXPECT_FALSE(runner.matching("-w net.ipv4.ip_local_reserved_ports=").empty());
    }
    const std::string text = log.text();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] reserveUdpPort: Current UDP exclusions: none\n)"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] reserveUdpPort: Current UDP exclusions: 8000-8010,9000\n)")))
        << text;
    EXPECT_EQ(text.find("\\n"), std::string::npos) << text;
}

}  // namespace
