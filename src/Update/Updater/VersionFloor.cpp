/*
 * Compares the package's version with the one read from the installed program and returns a
 * refusal text when it is lower.
 */
#include "Update/Updater/VersionFloor.h"

#include <QVersionNumber>

#include "Update/UpdateImageSignature.h"

QString checkVersionFloor(const QString& packageVersion, const QString& installedProgramPath) {
    const QVersionNumber package = QVersionNumber::fromString(packageVersion);
    if (packageVersion.isEmpty() || package.isNull()) {
        return QStringLiteral("Update package refused: it names no version");
    }
    const QString installedVersion = UpdatePackageVerifier::detail::productVersion(installedProgramPath);
    const QVersionNumber installed = QVersionNumber::fromString(installedVersion);
    // Segments compare as numbers, so 1.10.0 passes over 1.9.0; an equal version passes too.
    if (!installed.isNull() && package < installed) {
        return QStringLiteral("Update package refused: it is version %1, older than the installed %2")
            .arg(packageVersion, installedVersion);
    }
    return {};
}
