// Callers of one IPv6 /64 share the per-address limits of the connection gate and the sign-in
// throttle, so walking through the addresses of a /64 gains nothing; the /64s of one /56 or /48 share
// a wider budget too, and new accounts are bounded for the whole service and each /56 to its share. The test runs in a
// network namespace of its own, where every address of a few prefixes is local: each /64 stands for one subscriber's
// network.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslSocket>
#include <QTest>
#include <cstdlib>

#include "DevServiceFixture.h"
#include "NetworkNamespaceFixture.h"
#include "ProcessIsolation.h"

using namespace DevServiceTest;

namespace {

const QString kCrowded = QStringLiteral("fd57:0:0:1::");  // the one subscriber with many addresses
const QString kNeighbour = QStringLiteral("fd57:0:0:2::");
const QString kServiceAddress = QStringLiteral("fd57:0:0:ff::1");
// A caller of another /32: a network fresh in every place.
const QString kElsewhere = QStringLiteral("fd59:0:0:100::1");
const QString kAnalyticsToken = QStringLiteral("00112233445566778899aabbccddeeff");

class DevServicePrefixLimitsTest : public DevServiceFixture {
protected:
    static void SetUpTestSuite() { problem() = isolate(); }
    static std::string& problem() {
        static std::string why;
        return why;
    }
    static std::string isolate() {
        std::string why = QuillmereTest::isolateTunnelProcesses();
        if (!why.empty()) return why;
        if (std::system("ip link set lo up") != 0) return "loopback did not come up";
        // Callers take any address of their /64, as a subscriber's devices would.
        if (std::system("sysctl -q -w net.ipv6.ip_nonlocal_bind=1") != 0) return "cannot bind addresses freely";
        for (const char* prefix : {"fd57:0:0:1::/64", "fd57:0:0:2::/64", "fd57:0:0:ff::/64", "fd57:0:0:100::/56",
                                   "fd57:0:0:200::/56", "fd57:0:0:300::/56", "fd57:1::/48", "fd59:0:0:100::/56"}) {
            if (std::system((std::string("ip -6 route add local ") + prefix + " dev lo").c_str()) != 0) {
                return std::string("cannot make ") + prefix + " local";
            }
        }
        return {};
    }

    void SetUp() override {
        if (!problem().empty()) {
            if (QuillmereTest::underCi()) FAIL() << problem();
            GTEST_SKIP() << problem();
        }
        DevServiceFixture::SetUp();
    }
    QStringList serviceArguments() const override {
        return {"--https-address",
                kServiceAddress,
                "--connections-per-address",
                "4",
                "--new-accounts-per-minute",
                "2",
                "--analytics-tokens",
                kAnalyticsToken,
                "--analytics-requests-per-minute",
                "2"};
    }

    // A request by curl from the given source address; its status.
    int curlFrom(const QString& source, const QString& path, const QStringList& data) {
        const QString port = QString::number(service_->httpsPort());
        QString output;
        runProgram("/usr/bin/curl",
                   QStringList{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--cacert",
                               certificates_->caPath(), "--interface", source, "--connect-to",
                               "127.0.0.1:" + port + ":[" + kServiceAddress + "]:" + port,
                               "https://127.0.0.1:" + port + path} +
                       data,
                   30000, &output);
        return output.trimmed().toInt();
    }
    // A form sign-in; a new e-mail address makes its account.
    int signInFrom(const QString& source, const QString& email, const QString& password = "wrong guess") {
        return curlFrom(source, "/login-form",
                        {"--data-urlencode", "callback_url=quillmere://auth", "--data-urlencode", "email=" + email,
                         "--data-urlencode", "password=" + password});
    }
    int trackFrom(const QString& source) {
        const QJsonArray events{QJsonObject{
            {"event", "e"}, {"properties", QJsonObject{{"token", kAnalyticsToken}, {"$insert_id", source}}}}};
        return curlFrom(
            source, "/track",
            {"--data-binary",
             "data=" + QUrl::toPercentEncoding(QJsonDocument(events).toJson(QJsonDocument::Compact).toBase64())});
    }

    // A TLS connection from the given source address, held open; null when the service did not take it.
    std::unique_ptr<QSslSocket> connectFrom(const QString& source) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(certificates_->clientConfiguration());
        if (!socket->bind(QHostAddress(source))) return nullptr;
        socket->connectToHostEncrypted(kServiceAddress, service_->httpsPort(), "127.0.0.1");
        if (!socket->waitForEncrypted(10000)) return nullptr;
        return socket;
    }
};

TEST_F(DevServicePrefixLimitsTest, SignInAttemptsAreCountedPerPrefix) {
    // Twenty attempts a minute for the whole /64, each from an address of its own.
    for (int i = 1; i <= 20; ++i) {
        const QString email = QStringLiteral("walker-%1@lab.test").arg(i);
        mint(email);
        ASSERT_EQ(signInFrom(kCrowded + QString::number(i, 16), email), 401) << i;
    }
    mint("walker-last@lab.test");
    EXPECT_EQ(signInFrom(kCrowded + "ffff", "walker-last@lab.test"), 429);
    EXPECT_EQ(signInFrom(kNeighbour + "1", "walker-last@lab.test"), 401) << "another /64 keeps its own attempts";
}

TEST_F(DevServicePrefixLimitsTest, TheSlash64sOfOneSlash56OrSlash48ShareAWiderBudget) {
    // Two analytics requests a minute for each /64, four for each /56, eight for each /48.
    for (const char* source : {"fd57:0:0:100::1", "fd57:0:0:100::2", "fd57:0:0:101::1", "fd57:0:0:101::2"}) {
        ASSERT_EQ(trackFrom(source), 200) << source;
    }
    EXPECT_EQ(trackFrom("fd57:0:0:102::1"), 429) << "a fresh /64 of a /56 that has used its budget";
    for (const char* source : {"fd57:0:0:200::1", "fd57:0:0:201::1", "fd57:0:0:202::1", "fd57:0:0:203::1"}) {
        ASSERT_EQ(trackFrom(source), 200) << source;
    }
    EXPECT_EQ(trackFrom("fd57:0:0:300::1"), 429) << "a fresh /56 of a /48 that has used its budget";
    EXPECT_EQ(trackFrom("fd57:1::1"), 200) << "another /48 has its own";
}

TEST_F(DevServicePrefixLimitsTest, NewAccountsAreBoundedForTheWholeService) {
    EXPECT_EQ(signInFrom("fd57:0:0:100::1", "first@lab.test", "first password"), 200);
    EXPECT_EQ(signInFrom(kElsewhere, "second@lab.test", "second password"), 200);
    EXPECT_EQ(signInFrom("fd57:1::1", "third@lab.test", "third password"), 503) << "a third account within the minute";
    EXPECT_EQ(signInFrom("fd57:1::2", "first@lab.test", "first password"), 200) << "accounts made sign in as ever";
}

TEST_F(DevServicePrefixLimitsTest, OneNetworkTakesOnlyItsShareOfTheNewAccounts) {
    // Two new accounts a minute here, one of them for each /56: a network posting the form from many of its /64s
    // leaves the other to a newcomer elsewhere, not to its neighbours.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(signInFrom(QStringLiteral("fd57:0:0:10%1::1").arg(i), QStringLiteral("sprayed-%1@lab.test").arg(i),
                             "a sprayed password"),
                  i == 0 ? 200 : 503)
            << i;
    }
    EXPECT_EQ(signInFrom("fd57:0:0:200::1", "neighbour@lab.test", "a neighbour's password"), 503)
        << "a /56 of the same /48 is no newcomer";
    EXPECT_EQ(signInFrom(kElsewhere, "newcomer@lab.test", "a newcomer's password"), 200);
}

TEST_F(DevServicePrefixLimitsTest, ConnectionsAreCountedPerPrefix) {
    std::vector<std::unique_ptr<QSslSocket>> held;
    for (int i = 1; i <= 4; ++i) {
        held.push_back(connectFrom(kCrowded + QString::number(i, 16)));
        ASSERT_TRUE(held.back()) << i;
    }
    EXPECT_FALSE(connectFrom(kCrowded + "ffff")) << "the /64 holds its four connections";
    EXPECT_TRUE(connectFrom(kNeighbour + "1")) << "another /64 connects";
}

}  // namespace
