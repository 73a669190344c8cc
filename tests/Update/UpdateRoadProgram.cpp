// Version N of an installed program for the update road: it notes its start like VersionedProgram, then drives
// the update dialog against the feed QUILLMERE_TEST_FEED_URL names as a user would (check, "Download",
// "Install and Restart Quillmere"), noting each page and the progress in the same log. It ends with 0 when it
// handed over to the updater, 1 on an update error. A line "quit" on its standard input quits it as the
// window's Quit does.
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include "UI/Dialogs/UpdateDialog.h"
#include "UI/Dialogs/UpdateDialogConnection.h"
#include "Update/UpdateManager.h"

namespace {

void note(const QString& line) {
    QFile log(qEnvironmentVariable("QUILLMERE_TEST_VERSION_LOG"));
    if (log.open(QIODevice::Append | QIODevice::Text)) log.write((line + '\n').toUtf8());
}

// Presses the dialog's button once the dialog has handled the report.
void press(UpdateDialog& dialog, const QString& text) {
    QTimer::singleShot(0, &dialog, [&dialog, text] {
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == text && button->isVisibleTo(&dialog)) {
                note(QStringLiteral("press %1").arg(text));
                button->click();
                return;
            }
        }
        note(QStringLiteral("no button %1").arg(text));
        QCoreApplication::exit(1);
    });
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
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
    UpdateDialog dialog;
    connectUpdateDialog(&dialog, &manager);
    // Connected after the dialog, so each runs once the dialog has turned its page.
    QObject::connect(&manager, &UpdateManager::updateAvailable, &dialog, [&](const QString& version) {
        note(QStringLiteral("available %1 on page %2").arg(version).arg(static_cast<int>(dialog.page())));
        press(dialog, QStringLiteral("Download"));
    });
    QObject::connect(&manager, &UpdateManager::noUpdateAvailable, &dialog, [] {
        note(QStringLiteral("up to date"));
        QCoreApplication::exit(0);
    });
    QObject::connect(&manager, &UpdateManager::downloadProgress, &dialog,
                     [](int percentage) { note(QStringLiteral("progress %1").arg(percentage)); });
    QObject::connect(&manager, &UpdateManager::updateDownloaded, &dialog, [&](const QString& version) {
        note(QStringLiteral("downloaded %1 on page %2").arg(version).arg(static_cast<int>(dialog.page())));
        press(dialog, QStringLiteral("Install and Restart Quillmere"));
    });
    QObject::connect(&manager, &UpdateManager::updateApplying, &dialog,
                     [&] { note(QStringLiteral("applying on page %1").arg(static_cast<int>(dialog.page()))); });
    QObject::connect(&manager, &UpdateManager::updateError, &dialog, [](const QString& error) {
        note(QStringLiteral("error %1").arg(error));
        QCoreApplication::exit(1);
    });
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&input] {
        char line[16] = {};
        const ssize_t length = ::read(0, line, sizeof line - 1);
        if (length <= 0) {
            input.setEnabled(false);
        } else if (QByteArray(line, length).trimmed() == "quit") {
            note(QStringLiteral("quitting"));
            QCoreApplication::quit();
        }
    });
    dialog.startManualCheck();
    return QCoreApplication::exec();
}
