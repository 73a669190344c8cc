#include "Update/HelperInstallCheck.h"

#include <QDir>
#include <QFileInfo>

#include "Update/PerUserInstall.h"
#include "Update/UpdateImageSignature.h"

QString checkHelperMayBeInstalled(const QString& programFolder, const QString& helperPath) {
    const QDir folder(programFolder);
    const bool perUserInstall =
        folder.dirName() == QLatin1String(PerUserInstall::kProgramFolder) &&
        QFileInfo::exists(QFileInfo(folder.absolutePath()).absolutePath() + '/' + PerUserInstall::kUpdater);
    if (!perUserInstall) return {};
    const auto check = UpdatePackageVerifier::detail::checkSignature(helperPath);
    if (!check.error.isEmpty()) return QStringLiteral("Refusing to install %1: %2").arg(helperPath, check.error);
    if (!check.signedByMaker) {
        return QStringLiteral("Refusing to install %1: it is not signed by Ombrel").arg(helperPath);
    }
    return {};
}
