// Callers of one IPv6 /64 share the per-address limits of the connection gate and the sign-in
// throttle, so walking through the addresses of a /64 gains nothing. The test runs in a network
// namespace of its own, where every address of a few /64 prefixes is local: each prefix stands for
// one subscriber.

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
        for (const char* prefix : {"fd57:0:0:1::/64", "fd57:0:0:2::/64", "fd57:0:0:ff::/64"}) {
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
        return {"--https-address", kServiceAddress, "--connections-per-address", "4"};
    }

    // A form sign-in by curl from the given source address; its status.
    int signInFrom(const QString& source, const QString& email) {
        const QString port = QString::number(service_->httpsPort());
        QString output;
        runProgram("/usr/bin/curl",
                   {"-s",
                    "-o",
                    "/dev/null",
                    "-w",
                    "%{http_code}",
                    "--max-time",
                    "20",
                    "--cacert",
                    certificates_->caPath(),
                    "--interface",
                    source,
                    "--connect-to",
                    "127.0.0.1:" + port + ":[" + kServiceAddress + "]:" + port,
                    "--data-urlencode",
                    "callback_url=quillmere://auth",
                    "--data-urlencode",
                    "email=" + email,
                    "--data-urlencode",
                    "password=wrong guess",
                    "https://127.0.0.1:" + port + "/login-form"},
                   30000, &output);
        return output.trimmed().toInt();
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
