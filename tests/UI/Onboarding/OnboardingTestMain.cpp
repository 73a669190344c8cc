/*
 * Runs the onboarding tests against a throwaway deployment file naming the help site, written and
 * put in the environment before the application object exists.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include "Utils/DeploymentSettings.h"
#include "support/ProgramHome.h"

// The help site these screens link to, as a deployment names it.
extern const char* const kDeployedHelpSite;
const char* const kDeployedHelpSite = "https://help.deployment.test/site";

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QTemporaryDir folder;
    const QString deployment = folder.filePath("deployment.ini");
    QFile file(deployment);
    // Without the file the run ends with code 1 before any test starts.
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(QByteArray("[Help]\nSite=") + kDeployedHelpSite + "\n");
    file.close();
    qputenv(DeploymentSettings::kPathVariable, deployment.toUtf8());
    const ProgramHome programHome;
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
