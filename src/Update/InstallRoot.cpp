#include "Update/InstallRoot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString installRootOfThisProgram() {
    const QDir programFolder(QCoreApplication::applicationDirPath());
    if (programFolder.dirName() != QLatin1String("current")) return {};
    const QString root = QFileInfo(programFolder.absolutePath()).absolutePath();
    return QFileInfo(root + QStringLiteral("/Update")).isExecutable() ? root : QString();
}
