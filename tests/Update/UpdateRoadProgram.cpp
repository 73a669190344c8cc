// Version N of an installed program for the update road: it notes its start like VersionedProgram, then
// checks the feed QUILLMERE_TEST_FEED_URL names, downloads what it finds and applies it, noting each step in
// the same log. It ends with 0 when it handed over to the updater, 1 on an update error.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "Update/UpdateManager.h"

namespace {

void note(const QString& line) {
    QFile log(qEnvironmentVariable("QUILLMERE_TEST_VERSION_LOG"));
    if (log.open(QIODevice::Append | QIODevice::Text)) log.write((line + '\n').toUtf8());
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLMERE_PRODUCT_VERSION));
    note(QStringLiteral("started %1").arg(QCoreApplication::applicationVersion()));
    UpdateFeedSource::selectSystemTlsBackend();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("QUILLMERE_TEST_CA")));
    QSslConfiguration::setDefaultConfiguration(tls);

    UpdateManager::Options options;
    options.feedUrl = QUrl(qEnvironmentVariable("QUILLMERE_TEST_FEED_URL"));
    options.channel = QStringLiteral("linux-release");
    options.currentVersion = QCoreApplication::applicationVersion();
    options.installRoot = QFileInfo(QCoreApplication::applicationDirPath()).absolutePath();
    UpdateManager manager(options);
    QObject::connect(&manager, &UpdateManager::updateAvailable, &manager, [&](const QString& version) {
        note(QStringLiteral("available %1").arg(version));
        manager.downloadUpdate();
    });
    QObject::connect(&manager, &UpdateManager::noUpdateAvailable, &manager, [] {
        note(QStringLiteral("up to date"));
        QCoreApplication::exit(0);
    });
    QObject::connect(&manager, &UpdateManager::downloadProgress, &manager,
                     [](int percentage) { note(QStringLiteral("progress %1").arg(percentage)); });
    QObject::connect(&manager, &UpdateManager::updateDownloaded, &manager, [&](const QString& version) {
        note(QStringLiteral("downloaded %1").arg(version));
        manager.applyUpdate();
    });
    QObject::connect(&manager, &UpdateManager::updateError, &manager, [](const QString& error) {
        note(QStringLiteral("error %1").arg(error));
        QCoreApplication::exit(1);
    });
    manager.checkForUpdates(false);
    return QCoreApplication::exec();
}
