/*
 * Derives the install root from the running program's own folder: for /x/current it is /x,
 * provided an executable updater lies there.
 */
#include "Update/InstallRoot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "Update/PerUserInstall.h"

QString installRootOfThisProgram() {
    const QDir programFolder(QCoreApplication::applicationDirPath());
    if (programFolder.dirName() != QLatin1String(PerUserInstall::kProgramFolder)) return {};
    const QString root = QFileInfo(programFolder.absolutePath()).absolutePath();
    return QFileInfo(root + '/' + PerUserInstall::kUpdater).isExecutable() ? root : QString();
}
