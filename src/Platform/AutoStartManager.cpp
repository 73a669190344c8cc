/*
 * Keeps a .desktop file in the user's autostart folder in step with the wanted setting. The file
 * itself is the only state: setEnabled writes or removes it, and isEnabled reads it back and
 * compares its Exec line with the running program. Both find it through entryPath, and they must
 * agree on the form of the Exec value.
 */
#include "Platform/AutoStartManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "Os/AtomicFile.h"
#include "Platform/WindowsServiceManager.h"
#include "Utils/Logger.h"

namespace {

constexpr mode_t kEntryMode = 0644;

QString executablePath() { return QDir::toNativeSeparators(QCoreApplication::applicationFilePath()); }

}  // namespace

QString AutoStartManager::entryPath() {
    // The file name follows the application name in lower case, so Foo gives foo.desktop; after a
    // change of that name an earlier entry is no longer found.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart/" +
           QCoreApplication::applicationName().toLower() + ".desktop";
}

bool AutoStartManager::isEnabled() {
    QFile file(entryPath());
    QString registered;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            // The last Exec line wins; mid(5) skips the five characters of "Exec=".
            if (line.startsWith("Exec=")) registered = QString::fromUtf8(line.mid(5)).trimmed();
        }
    }
    const QString expected =
        QString::fromStdString(WindowsServiceManager::DesktopExecPath(executablePath().toStdString()));
    // Accepts the form setEnabled writes and also the bare path. An entry for a copy of the
    // program elsewhere counts as disabled, as does a missing file.
    const bool enabled = !registered.isEmpty() && (registered == expected || registered == executablePath());
    Logger::debug(QStringLiteral("AutoStartManager: auto-start check - registered: '%1', current: '%2', enabled: %3")
                      .arg(registered, executablePath())
                      .arg(enabled ? 1 : 0),
                  QString(), 0);
    return enabled;
}

bool AutoStartManager::setEnabled(bool enabled) {
    Logger::info(QStringLiteral("AutoStartManager: Setting auto-start to %1").arg(enabled ? "enabled" : "disabled"),
                 QString(), 0);
    const QString path = entryPath();
    if (!enabled) {
        QFile::remove(path);
        Logger::info(QStringLiteral("AutoStartManager: Removed autostart entry '%1'").arg(path), QString(), 0);
        return true;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=" +
                              WindowsServiceManager::DesktopExecPath(executablePath().toStdString()) +
                              "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    std::string error;
    if (!Os::AtomicFile::write(path.toStdString(), entry, kEntryMode, error)) {
        Logger::error(
            QStringLiteral("AutoStartManager: Cannot write '%1': %2").arg(path, QString::fromStdString(error)),
            QString(), 0);
        return false;
    }
    Logger::info(QStringLiteral("AutoStartManager: Added autostart entry '%1' -> '%2'").arg(path, executablePath()),
                 QString(), 0);
    return true;
}
