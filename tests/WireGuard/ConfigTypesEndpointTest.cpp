// Endpoint resolution runs in a private network and mount namespace with a hosts file of the
// test's own: names resolve the same on every machine, and no lookup leaves the process's
// namespace (there is no interface but a loopback that is down).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>

#include "Utils/Logger.h"
#include "WireGuard/ConfigTypes.h"

namespace ConfigTypes {
namespace {

// These lines cover the cases of a lookup: peer4 has an IPv4 address only, peer6 an IPv6 address
// only, and dual one of each. A test name that is not listed here must fail to resolve.
constexpr const char* kHosts =
    "192.0.2.44 peer4.quillmere.test\n"
    "fd00::44 peer6.quillmere.test\n"
    "192.0.2.45 dual.quillmere.test\n"
    "fd00::45 dual.quillmere.test\n";
// The loopback is down in the new network namespace, so a name missing from the hosts file ends in
// an error instead of reaching a real name server.
constexpr const char* kResolver = "nameserver 127.0.0.1\n";

// Empty while isolation holds, otherwise the step that failed. SetUpTestSuite writes it once and
// SetUp reads it before each test.
std::string isolationFailure;

// Covers the target path with the source file and returns an empty string on success. The mount
// belongs to the current mount namespace, so the caller must have left the shared one first.
std::string bindFile(const std::string& source, const char* target) {
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return std::string("bind ") + target;
    return {};
}

class ConfigTypesEndpointTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            isolationFailure = "needs root for a private network and mount namespace";
            return;
        }
        // The order matters: unshare gives the process its own mount table, then the recursive
        // private flag stops the later bind mounts from propagating back to the host's /etc.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
            isolationFailure = "cannot make private namespaces";
            return;
        }
        directory_ = new QTemporaryDir();
        const std::string hosts = directory_->filePath("hosts").toStdString();
        const std::string resolver = directory_->filePath("resolv.conf").toStdString();
        std::ofstream(hosts) << kHosts;
        std::ofstream(resolver) << kResolver;
        isolationFailure = bindFile(hosts, "/etc/hosts");
        // The second mount is tried only after the first succeeded, so the first failure's text is
        // kept.
        if (isolationFailure.empty()) isolationFailure = bindFile(resolver, "/etc/resolv.conf");

        // Set before the logger starts, so that a log path taken from Qt's data location falls
        // inside the temporary directory.
        qputenv("XDG_DATA_HOME", directory_->filePath("data").toUtf8());
        QCoreApplication::setOrganizationName("Ombrel");
        QCoreApplication::setApplicationName("Quillmere");
        Logger::initialize(false);
    }

    static void TearDownTestSuite() {
        Logger::shutdown();
        // Deleting the QTemporaryDir removes its files, the log among them if it is kept there, so
        // the logger is shut down first.
        delete directory_;
        directory_ = nullptr;
    }

    void SetUp() override {
        if (isolationFailure.empty()) return;
        const char* ci = std::getenv("CI");
        // FAIL returns from SetUp, so with CI set to exactly "true" missing isolation is an error;
        // elsewhere the test is skipped.
        if (ci != nullptr && std::string(ci) == "true") FAIL() << isolationFailure;
        GTEST_SKIP() << isolationFailure;
    }

    // Reads the whole log, which the tests of this suite share. An unreadable file gives an empty
    // string.
    static QString logText() {
        QFile file(Logger::getCurrentLogFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static QTemporaryDir* directory_;
};

QTemporaryDir* ConfigTypesEndpointTest::directory_ = nullptr;

TEST_F(ConfigTypesEndpointTest, AddressesAndPortlessTextsPassUnchanged) {
    const QString before = logText();
    for (const char* endpoint : {"192.0.2.1:51820", "peer4.quillmere.test", ""}) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(resolveEndpointForUapi(endpoint), endpoint);
    }
    // An unchanged log shows that these endpoints caused neither a resolution message nor a
    // failure message.
    EXPECT_EQ(logText(), before);
}

// A bracketed IPv6 endpoint's text before its first colon is no name: its lookup fails and the endpoint goes on as
// it is.
TEST_F(ConfigTypesEndpointTest, BracketedAddressesPassUnchangedAfterAFailedLookup) {
    for (const char* endpoint : {"[fd00::1]:51820", "[fe80::1%lo]:1"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(resolveEndpointForUapi(endpoint), endpoint);
    }
    EXPECT_TRUE(logText().contains("Failed to resolve domain: [fd00. Error: "));
}

TEST_F(ConfigTypesEndpointTest, NamesAreReplacedByTheirAddress) {
    EXPECT_EQ(resolveEndpointForUapi("peer4.quillmere.test:51820"), "192.0.2.44:51820");
    EXPECT_TRUE(logText().contains("Resolved endpoint peer4.quillmere.test:51820 to 192.0.2.44:51820"));
}

TEST_F(ConfigTypesEndpointTest, IPv6ResultsAreBracketed) {
    EXPECT_EQ(resolveEndpointForUapi("peer6.quillmere.test:51820"), "[fd00::44]:51820");
    std::string dual = resolveEndpointForUapi("dual.quillmere.test:7");
    // Either family is accepted, because the order of a name's addresses is up to the system; only
    // an IPv6 result takes brackets.
    EXPECT_TRUE(dual == "192.0.2.45:7" || dual == "[fd00::45]:7") << dual;
}

TEST_F(ConfigTypesEndpointTest, UnknownNamesAreLoggedAndPassedOn) {
    EXPECT_EQ(resolveEndpointForUapi("nowhere.quillmere.test:51820"), "nowhere.quillmere.test:51820");
    EXPECT_TRUE(logText().contains("Failed to resolve domain: nowhere.quillmere.test. Error: "))
        << logText().toStdString();
    EXPECT_EQ(resolveEndpointForUapi("[unclosed:1"), "[unclosed:1");
}

// Resolution happens while the UAPI text is built: the record holds the name, and the line already
// carries the bracketed address.
TEST_F(ConfigTypesEndpointTest, UapiTextCarriesTheResolvedEndpoint) {
    TunnelConfig config;
    PeerConfig peer;
    peer.publicKey = KeyBytes(32, 0x01);
    peer.endpoint = "peer6.quillmere.test:51820";
    config.peers.push_back(peer);
    auto lines = config.toUapiString();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "endpoint=[fd00::44]:51820"), lines.end());
}

}  // namespace
}  // namespace ConfigTypes
