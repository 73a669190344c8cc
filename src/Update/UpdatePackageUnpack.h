#pragma once

// Which entries of a package are installed, and where they are unpacked for checking.

#include <QString>
#include <QStringList>

#include "Update/PerUserInstall.h"

namespace UpdatePackageVerifier::detail {

// Only lib/app/ is installed; the updater and the signed list of files are unpacked beside the install root.
inline constexpr const char* kInstallRootName = PerUserInstall::kProgramFolder;
inline constexpr char kAppFolder[] = "lib/app/";
inline constexpr char kUpdaterEntrySuffix[] = "/Update";
inline constexpr const char* kUpdaterName = PerUserInstall::kUpdater;
inline constexpr char kFileListEntry[] = "files.sha256";
// A detached signature travels beside the file it signs, named as the file with this suffix.
inline constexpr char kSignatureSuffix[] = ".p7s";

struct UnpackedPackage {
    QString installRoot;
    // Below installRoot, in archive order.
    QStringList installedFiles;
    QString updaterPath;
    QString updaterEntryName;
    QString fileListPath;
};

QString unpack(const QString& packagePath, const QString& destination, UnpackedPackage& unpacked);

}  // namespace UpdatePackageVerifier::detail
