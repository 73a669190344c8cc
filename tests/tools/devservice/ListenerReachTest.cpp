// The service in a namespace of its own, reached from another one over a veth pair: HTTPS answers
// there, the plain HTTP port of the development back end and the test-control API do not.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "NetworkNamespaceFixture.h"
#include "ServiceProcess.h"

using namespace DevServiceTest;
using QuillmereTest::NetworkNamespaceFixture;

namespace {

class DevServiceListenerReachTest : public NetworkNamespaceFixture {};

TEST_F(DevServiceListenerReachTest, OnlyHttpsIsReachableFromAnotherNamespace) {
    const std::string serviceHost = addNamespace();
    const std::string lab = addNamespace();
    connect(serviceHost, "svc0", "10.77.0.1/24", lab, "lab0", "10.77.0.2/24");
    const QString directory = QString::fromStdString(scratchDirectory());
    LabCertificates certificates(directory);
    QString error;
    ASSERT_TRUE(certificates.make(error, "10.77.0.1")) << error.toStdString();
    const QString state = directory + "/state";
    start(serviceHost,
          {QUILLMERE_SERVICE_PATH, "--state-dir", state.toStdString(), "--tls-cert",
           certificates.certificatePath().toStdString(), "--tls-key", certificates.keyPath().toStdString(),
           "--https-port", "18443", "--http-port", "18080", "--control-port", "18081"},
          (directory + "/service.log").toStdString());
    ASSERT_TRUE(
        QuillmereTest::waitUntil([&] { return QFile::exists(state + "/service.ports"); }, std::chrono::seconds(10)));

    QFile tokenFile(state + "/control-token");
    ASSERT_TRUE(tokenFile.open(QIODevice::ReadOnly));
    const std::string bearer = "Authorization: Bearer " + tokenFile.readAll().toStdString();
    auto curl = [&](const std::string& nameSpace, const std::string& url) {
        return run(nameSpace, {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                               "--cacert", certificates.caPath().toStdString(), "-H", bearer, url});
    };
    const std::string form = "/login-form?callback_url=quillmere://auth&platform=linux";
    EXPECT_EQ(curl(lab, "https://10.77.0.1:18443" + form).output, "200");
    // From the other host the development and control ports refuse the connection (curl: 000).
    EXPECT_EQ(curl(lab, "http://10.77.0.1:18080" + form).output, "000");
    EXPECT_EQ(curl(lab, "http://10.77.0.1:18081/control/links").output, "000");
    // On the service's own host both answer on loopback.
    EXPECT_EQ(curl(serviceHost, "http://127.0.0.1:18080" + form).output, "200");
    EXPECT_EQ(curl(serviceHost, "http://127.0.0.1:18081/control/links").output, "200");
}

}  // namespace
