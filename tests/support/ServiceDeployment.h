#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include "Utils/DeploymentSettings.h"

namespace QuillmereTest {

// A deployment file in directory that names the service at httpsBase as the production back end and trusts
// the lab CA at caPath; the settings read back from it.
inline DeploymentSettings serviceDeployment(const QString& directory, const QString& httpsBase, const QString& caPath) {
    const QString path = directory + "/deployment.ini";
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("[Service]\nProduction=" + httpsBase.toUtf8() + "\n[Tls]\nExtraCaCertificates=" + caPath.toUtf8() +
               "\n");
    file.close();
    return DeploymentSettings::load(path);
}

}  // namespace QuillmereTest
