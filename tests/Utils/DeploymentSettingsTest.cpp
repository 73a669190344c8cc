/*
 * Loads deployment settings from small files and checks what each getter then returns and what is
 * logged. The fixture writes every file to the same path in an isolated directory, so a test loads
 * one before it writes the next. Three outcomes are told apart: a good value is taken, a malformed
 * one leaves the default in place, and a plain http address to another machine leaves the address
 * empty. The last test goes further and applies a loaded certificate to Qt's default TLS
 * configuration, which the whole process shares.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QSslConfiguration>

#include "Utils/DeploymentSettings.h"
#include "support/IsolatedAppEnvironment.h"
#include "tools/devservice/ServiceProcess.h"

namespace {

class DeploymentSettingsTest : public ::testing::Test {
protected:
    // Replaces the fixture's one deployment file and returns its path. The file object closes as
    // the function returns, which flushes the text before the caller loads it.
    QString writeFile(const QByteArray& text) {
        const QString path = environment.root() + "/deployment.ini";
        QFile file(path);
        // Truncating matters in the loops below: the rest of a longer earlier text would otherwise
        // stay behind a shorter new one.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return path;
    }

    IsolatedAppEnvironment environment;
};

TEST_F(DeploymentSettingsTest, WithoutAFileTheBuiltInDefaultsApply) {
    const DeploymentSettings defaults = DeploymentSettings::builtInDefaults();
    // Nothing creates this file, so loading has to fall back to the defaults and say so in the
    // log.
    const DeploymentSettings settings = DeploymentSettings::load(environment.root() + "/missing.ini");
    EXPECT_EQ(settings.productionBase(), defaults.productionBase());
    EXPECT_EQ(settings.productionBase().scheme(), "https");
    EXPECT_EQ(settings.stagingBase(), defaults.stagingBase());
    EXPECT_EQ(settings.developmentBase(), defaults.developmentBase());
    // Two public STUN servers, the first on 19302 and the second on 3478; the keep-alive to 1.1.1.1:9999.
    const QStringList stun = settings.stunServers();
    // An assertion that ends the test, because the lines below index both entries.
    ASSERT_EQ(stun.size(), 2);
    EXPECT_TRUE(stun[0].endsWith(":19302")) << stun[0].toStdString();
    EXPECT_TRUE(stun[1].endsWith(":3478")) << stun[1].toStdString();
    EXPECT_EQ(settings.natKeepAliveTarget(), "1.1.1.1:9999");
    // The maker's update bucket over https.
    EXPECT_EQ(settings.updateFeedUrl().scheme(), "https");
    EXPECT_EQ(settings.updateFeedUrl().path(), "/ombrel-software/Quillmere");
    // These two have no built-in value: without a file there is no crash report address and no
    // extra certificate.
    EXPECT_TRUE(settings.crashReportIngestionUrl().isEmpty());
    EXPECT_TRUE(settings.extraCaCertificates().isEmpty());
    EXPECT_TRUE(environment.currentLog().contains("No deployment file at"));
}

TEST_F(DeploymentSettingsTest, PathComesFromTheEnvironmentElseTheSystemFile) {
    // With an empty value the path is the system file, not an empty path.
    environment.setEnvironment(DeploymentSettings::kPathVariable, "");
    EXPECT_EQ(DeploymentSettings::path(), "/etc/quillmere/deployment.ini");
    environment.setEnvironment(DeploymentSettings::kPathVariable, "/tmp/other.ini");
    EXPECT_EQ(DeploymentSettings::path(), "/tmp/other.ini");
}

TEST_F(DeploymentSettingsTest, EveryKeyIsRead) {
    // Tls/ExtraCaCertificates is left out here, since it needs a real certificate on disk; the
    // last test covers it.
    const DeploymentSettings settings = DeploymentSettings::load(
        writeFile("[Service]\nProduction=https://127.0.0.1:8443\nStaging=https://staging.lab:9443\n"
                  "Development=http://127.0.0.1:8080\n[Stun]\nServers=stun.lab:3478, 10.0.0.1:19302\n"
                  "[NatTraversal]\nKeepAliveTarget=198.51.100.7:9\n"
                  "[PublicIp]\nEchoUrl=https://echo.lab/ip\n[Updates]\nFeedUrl=https://feed.lab/linux\n"
                  "[CrashReports]\nIngestionUrl=https://ingest.lab/api\n[Analytics]\nEndpoint=https://analytics.lab\n"
                  "ProjectToken=00112233445566778899aabbccddeeff\n[Help]\nSite=https://help.lab:8443/support\n"));
    EXPECT_EQ(settings.productionBase(), QUrl("https://127.0.0.1:8443"));
    EXPECT_EQ(settings.stagingBase(), QUrl("https://staging.lab:9443"));
    EXPECT_EQ(settings.developmentBase(), QUrl("http://127.0.0.1:8080"));
    // The blank after the comma in the file is not part of the second entry.
    EXPECT_EQ(settings.stunServers(), QStringList({"stun.lab:3478", "10.0.0.1:19302"}));
    EXPECT_EQ(settings.natKeepAliveTarget(), "198.51.100.7:9");
    EXPECT_EQ(settings.publicIpEchoUrl(), QUrl("https://echo.lab/ip"));
    EXPECT_EQ(settings.updateFeedUrl(), QUrl("https://feed.lab/linux"));
    EXPECT_EQ(settings.crashReportIngestionUrl(), QUrl("https://ingest.lab/api"));
    EXPECT_EQ(settings.analyticsEndpoint(), QUrl("https://analytics.lab"));
    EXPECT_EQ(settings.analyticsProjectToken(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(settings.helpSite(), QUrl("https://help.lab:8443/support"));
}

TEST_F(DeploymentSettingsTest, BadValuesAreRefusedWithALogLineAndTheDefaultKept) {
    struct Case {
        QByteArray text;
        QString key;
    };
    // Each text holds one bad value. A list is refused whole: "stun.lab:3478,stun.lab" lacks a
    // port in its second entry, and the good first one is not kept either. 70000 lies above the
    // highest port, 65535. The project token is refused with upper-case hex digits and with 16
    // digits, while the 32 lower-case ones of the test above are taken. The help site is refused
    // over http.
    const Case cases[] = {
        {"[Service]\nProduction=not a url\n", "Service/Production"},
        {"[Service]\nProduction=ftp://files.lab\n", "Service/Production"},
        {"[Service]\nStaging=https://\n", "Service/Staging"},
        {"[PublicIp]\nEchoUrl=/relative/path\n", "PublicIp/EchoUrl"},
        {"[Stun]\nServers=stun.lab:3478,stun.lab\n", "Stun/Servers"},
        {"[Stun]\nServers=stun.lab:70000\n", "Stun/Servers"},
        {"[NatTraversal]\nKeepAliveTarget=198.51.100.7\n", "NatTraversal/KeepAliveTarget"},
        {"[Tls]\nExtraCaCertificates=/nonexistent/ca.pem\n", "Tls/ExtraCaCertificates"},
        {"[Analytics]\nProjectToken=00112233445566778899AABBCCDDEEFF\n", "Analytics/ProjectToken"},
        {"[Analytics]\nProjectToken=0011223344556677\n", "Analytics/ProjectToken"},
        {"[Help]\nSite=http://help.lab\n", "Help/Site"},
    };
    const DeploymentSettings defaults = DeploymentSettings::builtInDefaults();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text.toStdString());
        // The getters below are compared with the defaults in every round, not just the one the
        // text names, so a refused value that leaked into another setting would show.
        const DeploymentSettings settings = DeploymentSettings::load(writeFile(test.text));
        EXPECT_EQ(settings.productionBase(), defaults.productionBase());
        EXPECT_EQ(settings.stagingBase(), defaults.stagingBase());
        EXPECT_EQ(settings.publicIpEchoUrl(), defaults.publicIpEchoUrl());
        EXPECT_EQ(settings.stunServers(), defaults.stunServers());
        EXPECT_EQ(settings.natKeepAliveTarget(), defaults.natKeepAliveTarget());
        // The certificates and the project token are compared with empty, which is what a refused
        // value leaves there.
        EXPECT_TRUE(settings.extraCaCertificates().isEmpty());
        EXPECT_TRUE(settings.analyticsProjectToken().isEmpty());
        EXPECT_EQ(settings.helpSite(), defaults.helpSite());
        // The log line has to name the key as section and name, so that whoever wrote the file can
        // find the entry.
        EXPECT_TRUE(environment.currentLog().contains("DeploymentSettings: Refusing " + test.key));
    }
}

// Whatever goes to a deployment address (tokens, events, the account's profile, the caller's address) goes there
// in clear over plain http: only to this machine. A refused address stays empty, never the built-in one.
TEST_F(DeploymentSettingsTest, EveryAddressInPlainHttpOnlyTowardsLoopback) {
    struct Address {
        const char* key;
        // A pointer to the getter lets one loop read seven settings; a new address setting joins
        // the test with one more row.
        QUrl (DeploymentSettings::*read)() const;
    };
    const Address addresses[] = {{"Service/Production", &DeploymentSettings::productionBase},
                                 {"Service/Staging", &DeploymentSettings::stagingBase},
                                 {"Service/Development", &DeploymentSettings::developmentBase},
                                 {"PublicIp/EchoUrl", &DeploymentSettings::publicIpEchoUrl},
                                 {"Updates/FeedUrl", &DeploymentSettings::updateFeedUrl},
                                 {"CrashReports/IngestionUrl", &DeploymentSettings::crashReportIngestionUrl},
                                 {"Analytics/Endpoint", &DeploymentSettings::analyticsEndpoint}};
    struct Case {
        const char* value;
        bool taken;
    };
    const Case cases[] = {{"http://analytics.lab", false},      {"http://192.168.1.20:8080", false},
                          {"http://10.0.0.1", false},           {"http://127.0.0.1.lab", false},
                          {"http://127.0.0.1:8080", true},      {"http://127.8.9.10", true},
                          {"http://localhost:8080/base", true}, {"http://[::1]:8080", true},
                          {"https://analytics.lab:8443", true}, {"https://192.168.1.20", true}};
    for (const Address& address : addresses) {
        // The key is cut at its slash to build the file: "Updates/FeedUrl" gives the section
        // "Updates" here and the name "FeedUrl" below.
        const QString section = QString::fromLatin1(address.key).section('/', 0, 0);
        const QString name = QString::fromLatin1(address.key).section('/', 1);
        for (const Case& test : cases) {
            SCOPED_TRACE(std::string(address.key) + "=" + test.value);
            const DeploymentSettings settings = DeploymentSettings::load(
                writeFile(QStringLiteral("[%1]\n%2=%3\n").arg(section, name, test.value).toUtf8()));
            // The parentheses around the member access are required, because a call binds tighter
            // than the .* operator.
            const QUrl read = (settings.*address.read)();
            // Unlike the malformed values of the test above, a refused http address does not bring
            // back the default: the getter returns an empty URL.
            EXPECT_EQ(read, test.taken ? QUrl(test.value) : QUrl());
            // Checked both ways: a refused address must be logged and a taken one must not. Key
            // and value together make the searched text different for each pair, so a line from an
            // earlier round cannot stand in for this one.
            EXPECT_EQ(environment.currentLog().contains(QStringLiteral("DeploymentSettings: Refusing %1 %2").arg(
                          address.key, test.value)),
                      !test.taken);
        }
    }
}

TEST_F(DeploymentSettingsTest, ExtraCaCertificatesJoinTheDefaultTlsConfiguration) {
    DevServiceTest::LabCertificates lab(environment.root());
    QString error;
    // The test ends here with the reason if the certificates cannot be made, since the file below
    // points at the authority's certificate.
    ASSERT_TRUE(lab.make(error)) << error.toStdString();
    const DeploymentSettings settings =
        DeploymentSettings::load(writeFile("[Tls]\nExtraCaCertificates=" + lab.caPath().toUtf8() + "\n"));
    ASSERT_EQ(settings.extraCaCertificates().size(), 1);
    // The default configuration belongs to the whole process, so it is kept and put back at the
    // end. The checks that can end the test early stand above this line, and the one below lets it
    // run on to the restore.
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    settings.applyToDefaultTlsConfiguration();
    EXPECT_TRUE(
        QSslConfiguration::defaultConfiguration().caCertificates().contains(settings.extraCaCertificates().front()));
    QSslConfiguration::setDefaultConfiguration(before);
}

}  // namespace
