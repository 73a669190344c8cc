#pragma once

// Which entries of a package are installed, and where they are unpacked for checking.

#include <QString>
#include <QStringList>

#include "Update/MakerRevocationList.h"
#include "Update/PerUserInstall.h"
#include "Update/UpdateFileList.h"

namespace UpdatePackageVerifier::detail {

// Only lib/app/ is installed; the updater and the signed list of files are unpacked beside the install root.
inline constexpr const char* kInstallRootName = PerUserInstall::kProgramFolder;
inline constexpr char kAppFolder[] = "lib/app/";
inline constexpr char kUpdaterEntrySuffix[] = "/Update";
inline constexpr const char* kUpdaterName = PerUserInstall::kUpdater;
// The signed list of files with their sizes. Packages also carry files.sha256, the same list without sizes, for
// the updaters installed before sizes were listed; it is package metadata here and never read.
inline constexpr char kFileListEntry[] = "files-with-sizes.sha256";
// A detached signature travels beside the file it signs, named as the file with this suffix.
inline constexpr char kSignatureSuffix[] = ".p7s";
// 50000 entries with names of up to 1024 characters fit.
inline constexpr qint64 kMaxFileListBytes = qint64(64) << 20;
// The list's own signature, unpacked before the list is read: a signature with its chain is a few KiB.
inline constexpr qint64 kMaxFileListSignatureBytes = qint64(1) << 20;

struct UnpackedPackage {
    QString installRoot;
    // Below installRoot, in archive order.
    QStringList installedFiles;
    QString updaterPath;
    QString updaterEntryName;
    // The signed list of files; every file above is one of it, unpacked to its listed size and SHA-256.
    FileList listed;
    // The package's own revocation list, beside the install root; empty when it ships none.
    QString revocationListPath;
    // What every check of the package uses: the list in force, or the package's own when it ships one.
    MakerRevocationList revocation;
};

// Only a package whose signed list of files names every entry it would install, and nothing else, is unpacked: the
// list is checked first, so that an unsigned package writes nothing but its list, and no entry is unpacked past
// its listed size or kept with another SHA-256. Only its revocation list comes before:
// bounded in size and signed by the maker's root itself (so not in the list of files, which an earlier updater
// would refuse), and not older than the one in force, it counts for the package's own signatures.
QString unpack(const QString& packagePath, const QString& destination, UnpackedPackage& unpacked,
               const MakerRevocationList& inForce);

}  // namespace UpdatePackageVerifier::detail
