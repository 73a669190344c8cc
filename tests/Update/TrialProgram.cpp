// A program of an installed version for the trial tests: it starts as Quillmere does (its start counted while its
// version is on trial, or handed over to the updater to go back) and notes each start in the file
// QUILLMERE_TEST_VERSION_LOG names. Then it reaches its "first screen" and confirms, unless
// QUILLMERE_TEST_FAILING_VERSION names its version: that one ends with 1 after QUILLMERE_TEST_FAIL_AFTER_MS.
#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include "Update/UpdateTrialStart.h"

namespace {

void note(const QString& line) {
    QFile log(qEnvironmentVariable("QUILLMERE_TEST_VERSION_LOG"));
    if (log.open(QIODevice::Append | QIODevice::Text)) log.write((line + '\n').toUtf8());
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    const QString version = QStringLiteral(QUILLMERE_PRODUCT_VERSION);
    UpdateTrialStart trial(version);
    if (trial.mustEndForRollBack()) {
        note(QStringLiteral("going back from %1").arg(version));
        return 0;
    }
    note(QStringLiteral("started %1").arg(version));
    if (qEnvironmentVariable("QUILLMERE_TEST_FAILING_VERSION") == version) {
        QThread::msleep(qEnvironmentVariableIntValue("QUILLMERE_TEST_FAIL_AFTER_MS"));
        note(QStringLiteral("failed %1").arg(version));
        return 1;
    }
    trial.reachedFirstScreen();
    note(QStringLiteral("confirmed %1").arg(version));
    return 0;
}
