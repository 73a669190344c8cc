/*
 * Writes small deployment files, loads them and checks which base address ServiceEndpoints picks
 * for a back end name, which web socket and HTTP addresses follow from it, and when it yields
 * none. Each load reads the same file in the isolated environment, rewritten beforehand, and some
 * tests also check the log for the reason behind a choice.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QUrlQuery>

#include "Signalling/ServiceEndpoints.h"
#include "Utils/DeploymentSettings.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

class ServiceEndpointsTest : public ::testing::Test {
protected:
    // Replaces any earlier deployment.ini, so calling it again within a test starts from a clean
    // file. Production has a port, a path and a trailing slash so that joining addresses is tested
    // as well.
    DeploymentSettings deploymentWithDevelopment(const QByteArray& development) {
        QFile file(environment.root() + "/deployment.ini");
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[Service]\nProduction=https://prod.lab:8443/base/\nStaging=https://staging.lab\nDevelopment=" +
                   development + "\n");
        // Closing flushes the buffered text; loading before that could read an incomplete file.
        file.close();
        return DeploymentSettings::load(file.fileName());
    }

    IsolatedAppEnvironment environment;
};

TEST_F(ServiceEndpointsTest, BackendValueSelectsTheDeploymentAddress) {
    const DeploymentSettings deployment = deploymentWithDevelopment("http://127.0.0.1:8080");
    struct Case {
        const char* backend;
        const char* base;
    };
    // Upper and lower case make no difference, but the whole word must match: "devel" and "stagin"
    // are not taken as abbreviations or near misses and select production, as does an empty name.
    const Case cases[] = {{"production", "https://prod.lab:8443/base/"},
                          {"Staging", "https://staging.lab"},
                          {"staging", "https://staging.lab"},
                          {"dev", "http://127.0.0.1:8080"},
                          {"DEV", "http://127.0.0.1:8080"},
                          {"devel", "https://prod.lab:8443/base/"},
                          {"", "https://prod.lab:8443/base/"},
                          {"stagin", "https://prod.lab:8443/base/"}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.backend);
        const auto endpoints = ServiceEndpoints::forBackend(test.backend, deployment);
        ASSERT_TRUE(endpoints);
        EXPECT_EQ(endpoints->base(), QUrl(test.base));
    }
    EXPECT_TRUE(environment.currentLog().contains("Unknown back end \"devel\" - using production"));
}

TEST_F(ServiceEndpointsTest, WebSocketAndHttpAddressesDeriveFromTheBase) {
    const DeploymentSettings deployment = deploymentWithDevelopment("http://localhost:8080");
    const auto production = ServiceEndpoints::forBackend("production", deployment);
    ASSERT_TRUE(production);
    // The scheme follows the base, https giving wss and http giving ws. The base's trailing slash
    // and the leading slash of "/auth/refresh" must join into one.
    EXPECT_EQ(production->webSocketUrl("abc").toString(), "wss://prod.lab:8443/base/ws?device_id=abc");
    EXPECT_EQ(production->httpUrl("/auth/refresh").toString(), "https://prod.lab:8443/base/auth/refresh");
    const auto development = ServiceEndpoints::forBackend("dev", deployment);
    ASSERT_TRUE(development);
    EXPECT_EQ(development->webSocketUrl("abc").toString(), "ws://localhost:8080/ws?device_id=abc");
    // A device id is one query value whatever it holds.
    const QUrl crafted = production->webSocketUrl("a&device_id=b#x");
    // Left unescaped, the & would start a second device_id and the # a fragment. Finding exactly
    // one value, equal to the whole input, shows that both were encoded.
    EXPECT_EQ(QUrlQuery(crafted).allQueryItemValues("device_id", QUrl::FullyDecoded), QStringList{"a&device_id=b#x"});
    EXPECT_TRUE(crafted.fragment().isEmpty());
}

TEST_F(ServiceEndpointsTest, PlainDevelopmentBackEndOnlyTowardsLoopback) {
    // A private network address is not loopback, so plain http is refused with an empty result;
    // the same host is accepted below over https.
    EXPECT_FALSE(ServiceEndpoints::forBackend("dev", deploymentWithDevelopment("http://192.168.1.20:8080")));
    EXPECT_TRUE(environment.currentLog().contains("The development back end has no usable address"));
    EXPECT_TRUE(ServiceEndpoints::forBackend("dev", deploymentWithDevelopment("http://[::1]:8080")));
    EXPECT_TRUE(ServiceEndpoints::forBackend("dev", deploymentWithDevelopment("https://192.168.1.20:8443")));
}

// The deployment file names every base address: one in plain http off this machine would carry the session
// tokens in clear whichever back end it is, and the built-in one in its place would take them to another service.
TEST_F(ServiceEndpointsTest, PlainProductionOrStagingOnlyTowardsLoopback) {
    struct Case {
        const char* backend;
        // The name in the file, which differs in case from the back end name passed to forBackend.
        const char* key;
        const char* base;
        bool usable;
    };
    const Case cases[] = {{"production", "Production", "http://api.lab:8080", false},
                          {"staging", "Staging", "http://staging.lab", false},
                          {"production", "Production", "http://127.0.0.1:8080", true},
                          {"staging", "Staging", "http://localhost:8080", true},
                          {"production", "Production", "https://api.lab:8443", true}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.base);
        QFile file(environment.root() + "/deployment.ini");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The file holds just the key under test, so the result cannot come from another entry.
        file.write(QByteArray("[Service]\n") + test.key + "=" + test.base + "\n");
        file.close();
        const auto endpoints = ServiceEndpoints::forBackend(test.backend, DeploymentSettings::load(file.fileName()));
        EXPECT_EQ(endpoints.has_value(), test.usable);
    }
}

}  // namespace
