#pragma once

#include <QSslConfiguration>
#include <optional>

#include "DevServiceFixture.h"
#include "IsolatedAppEnvironment.h"
#include "ServiceDeployment.h"
#include "Utils/DeploymentSettings.h"

namespace QuillmereTest {

// The service over TLS and a program's isolated environment whose deployment names it; the lab CA is trusted by
// the process's default TLS configuration for the test and the old one is put back after it.
class ProgramServiceFixture : public DevServiceTest::DevServiceFixture {
protected:
    void SetUp() override {
        DevServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        environment.emplace();
        deployment = serviceDeployment(environment->root(), service_->httpsBase(), certificates_->caPath());
        savedTls = QSslConfiguration::defaultConfiguration();
        deployment.applyToDefaultTlsConfiguration();
    }

    void TearDown() override {
        QSslConfiguration::setDefaultConfiguration(savedTls);
        environment.reset();
        DevServiceFixture::TearDown();
    }

    std::optional<IsolatedAppEnvironment> environment;
    DeploymentSettings deployment;
    QSslConfiguration savedTls;
};

}  // namespace QuillmereTest
