#pragma once

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "ScriptedDevice.h"
#include "ServiceProcess.h"

namespace DevServiceTest {

struct Account {
    QString token;
    QString refreshToken;
    QString userId;
    QString sessionId;
};

// A lab CA, the service started on a fresh state directory, and helpers to sign in and open links.
class DevServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Extra command-line arguments for the service of this test.
    virtual QStringList serviceArguments() const { return {}; }
    // The tests' devices link from loopback, which a deployment's relay refuses to learn a side from.
    virtual bool relayLearnsLoopbackSides() const { return true; }

    Account mint(const QString& email, std::optional<qint64> lifetime = std::nullopt);
    // Signs in through the browser form over HTTPS; the access token of the callback, or empty.
    QString signIn(const QString& email, const QString& password);
    // A device linked over wss; its first VPN_SERVER_LIST is left queued.
    std::unique_ptr<ScriptedDevice> link(const QString& deviceId, const QString& token);
    // A device linked and announced in a mode, with its first lists read.
    std::unique_ptr<ScriptedDevice> linkAs(const QString& deviceId, const Account& account, const QString& mode,
                                           const QString& publicKey = {});
    // A client granted by a server through the whole request/response exchange.
    void grant(ScriptedDevice& server, ScriptedDevice& client, const QString& clientKey);

    QString control(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(service_->controlPort()).arg(path);
    }
    QJsonObject deviceState(const QString& deviceId) const;

    QTemporaryDir scratch_;
    const LabCertificates* certificates_ = nullptr;  // one lab CA for all tests of the process
    std::unique_ptr<ServiceProcess> service_;
    HttpClient http_;
    std::unique_ptr<HttpClient> https_;
};

// A valid WireGuard key text made from a seed byte.
QString testKey(char seed);
QJsonObject modeUpdate(const QString& name, const QString& mode, const QString& publicKey = {});

}  // namespace DevServiceTest
