// How the relay shares its range: sessions counted per client network (an IPv4 /24, an IPv6 /64),
// and the last quarter of the range kept for accounts and client networks under their fair share.

#include <gtest/gtest.h>

#include <QHash>

#include "RelayServer.h"
#include "ServiceProcess.h"

using namespace DevService;

namespace {

class RelayCapacityTest : public ::testing::Test {
protected:
    RelayCapacityTest() {
        DevServiceTest::ensureApplication();
        settings_.relayBindAddress = QHostAddress::LocalHost;
        settings_.relayFirstPort = 47810;
        settings_.relayLastPort = 47849;  // 20 sessions
        settings_.relaySessionsPerUser = 32;
        settings_.relaySessionsPerAddress = 4;
        relay_ = std::make_unique<RelayServer>(settings_);
        relay_->setLinkAddressSource([this](const QString& deviceId) { return addresses_.value(deviceId); });
    }
    // A session for a new client at the address, of the user's server.
    bool offered(const QString& user, const QString& clientAddress) {
        const QString client = QStringLiteral("client-%1").arg(++clients_);
        addresses_.insert(client, clientAddress);
        return relay_->offer(user, "server-of-" + user, client).has_value();
    }

    ServiceSettings settings_;
    std::unique_ptr<RelayServer> relay_;
    QHash<QString, QString> addresses_;
    int clients_ = 0;
};

TEST_F(RelayCapacityTest, CountsClientsPerNetwork) {
    const struct {
        const char* name;
        QStringList sameNetwork;
        QString otherNetwork;
    } cases[] = {
        {"IPv4 /24",
         {"198.51.100.1", "198.51.100.2", "198.51.100.200", "198.51.100.254", "198.51.100.9"},
         "198.51.101.1"},
        {"IPv6 /64",
         {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:1:ffff::1", "2001:db8:0:1:1:2:3:4", "2001:db8:0:1::9"},
         "2001:db8:0:2::1"},
    };
    int user = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (qsizetype i = 0; i < 4; ++i) EXPECT_TRUE(offered(QString::number(++user), c.sameNetwork[i])) << i;
        EXPECT_FALSE(offered(QString::number(++user), c.sameNetwork[4])) << "the network holds its share";
        EXPECT_TRUE(offered(QString::number(++user), c.otherNetwork));
    }
}

TEST_F(RelayCapacityTest, KeepsTheLastQuarterForAccountsUnderTheirFairShare) {
    // One account from four networks takes three quarters of the range, and no more.
    for (int i = 0; i < 15; ++i) {
        EXPECT_TRUE(offered("heavy", QStringLiteral("203.0.%1.1").arg(i / 4))) << i;
    }
    EXPECT_FALSE(offered("heavy", "203.0.9.1"));
    // Others still get theirs, one each, until the range is full.
    EXPECT_TRUE(offered("light-0", "192.0.0.1"));
    EXPECT_FALSE(offered("light-0", "192.0.0.2")) << "beyond its share";
    for (int i = 1; i < 5; ++i) {
        EXPECT_TRUE(offered(QStringLiteral("light-%1").arg(i), QStringLiteral("192.0.%1.1").arg(i))) << i;
    }
    EXPECT_FALSE(offered("light-5", "192.0.5.1")) << "the range is full";
}

TEST_F(RelayCapacityTest, ManyAccountsOfAFewNetworksTakeNoReserve) {
    // One new account per session, from four networks, fill three quarters of the range.
    for (int i = 0; i < 15; ++i) {
        EXPECT_TRUE(offered(QStringLiteral("made-%1").arg(i), QStringLiteral("203.0.%1.%2").arg(i / 4).arg(i))) << i;
    }
    EXPECT_FALSE(offered("made-15", "203.0.3.99")) << "a network beyond its share took the reserve";
    EXPECT_FALSE(offered("made-16", "203.0.0.99"));
    // Other networks still get theirs.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(offered(QStringLiteral("user-%1").arg(i), QStringLiteral("192.0.%1.1").arg(i))) << i;
    }
}

}  // namespace
