/*
 * Decides whether a package is accepted, stopping at the first reason against it. verifyPackage
 * loads the kept revocation list, has unpack fill an UnpackedPackage in a temporary folder, hands
 * that to checkUnpackedPackage, and last passes on the revocation list the package was judged by
 * to be kept. checkUnpackedPackage gathers the images, checks their signatures and reads versions
 * only afterwards, so that a version comes from a file whose signature has already passed.
 */
#include "Update/UpdatePackageVerifier.h"

#include <QDir>
#include <QTemporaryDir>

#include "Update/UpdateImageSignature.h"
#include "Update/UpdatePackageUnpack.h"

namespace UpdatePackageVerifier {
namespace detail {
namespace {

constexpr char kMainProgramName[] = "Quillmere";
// The program's own images: a vendor's signature never covers them, whatever their ELF header says (a
// static-pie program reads as a shared object).
const QStringList kOwnImageNames = {QLatin1String(kMainProgramName), QLatin1String(kUpdaterName),
                                    QStringLiteral("QuillmereHelper"), QStringLiteral("quillmere-wireguard-go"),
                                    QStringLiteral("quillmere-helper-installer")};

// Only the last part of the path counts, in any letter case, so tools/quillmerehelper is held to
// the rule for programs without its header being consulted.
ImageKind kindToCheck(const QString& path, const QString& relativePath) {
    if (kOwnImageNames.contains(relativePath.section(QLatin1Char('/'), -1), Qt::CaseInsensitive)) {
        return ImageKind::Program;
    }
    return imageKind(path);
}

// The maker's signature is enough for either kind of image. Without it a program is refused, and
// another image passes only when its signer is one of the library vendors.
QString checkImage(const SignedFile& file, const MakerRevocationList& revocation) {
    const SignatureCheck signature = checkSignature(file.path, revocation);
    if (!signature.error.isEmpty()) return QStringLiteral("%1: %2").arg(file.label, signature.error);
    if (signature.signedByMaker) return {};
    if (file.kind == ImageKind::Program) {
        return QStringLiteral("%1 is signed by '%2', which is not the maker").arg(file.label, signature.organisation);
    }
    if (!libraryVendorOrganisations().contains(signature.organisation)) {
        return QStringLiteral("%1 is signed by '%2', which is neither Ombrel nor a vendor of a library the app ships")
            .arg(file.label, signature.organisation);
    }
    return {};
}

}  // namespace

QString checkUnpackedPackage(const UnpackedPackage& unpacked, const QString& expectedVersion) {
    std::vector<SignedFile> images;
    // Entered as a Program outright, so a vendor's signature is not enough for the updater.
    if (!unpacked.updaterPath.isEmpty()) {
        images.push_back({unpacked.updaterPath, QLatin1String(kUpdaterName), ImageKind::Program});
    }
    QString mainProgramPath;
    for (const QString& relativePath : unpacked.installedFiles) {
        const QString path = unpacked.installRoot + QLatin1Char('/') + relativePath;
        const ImageKind kind = kindToCheck(path, relativePath);
        if (kind != ImageKind::NotAnImage) images.push_back({path, relativePath, kind});
        // The whole relative path is compared, so only a file directly in the install root counts.
        // bin/Quillmere is still checked as a program, but does not make up for a missing main
        // program.
        if (relativePath.compare(QLatin1String(kMainProgramName), Qt::CaseInsensitive) == 0) mainProgramPath = path;
    }
    if (mainProgramPath.isEmpty()) return QStringLiteral("it has no %1").arg(QLatin1String(kMainProgramName));
    for (const SignedFile& image : images) {
        if (QString error = checkImage(image, unpacked.revocation); !error.isEmpty()) return error;
    }
    if (!unpacked.updaterPath.isEmpty()) {
        // Stands ahead of the return for an empty expected version, so the updater's version floor
        // holds even when that check is skipped.
        if (QString error = checkUpdaterVersion(productVersion(unpacked.updaterPath), updaterVersionFloor());
            !error.isEmpty()) {
            return QStringLiteral("%1: %2").arg(QLatin1String(kUpdaterName), error);
        }
    }
    if (expectedVersion.isEmpty()) return {};
    const QString version = productVersion(mainProgramPath);
    if (version.isEmpty()) return QStringLiteral("its %1 has no product version").arg(QLatin1String(kMainProgramName));
    // Compared as text, not as version numbers: 1.2 and 1.2.0 do not match.
    if (version != expectedVersion) {
        return QStringLiteral("the feed lists it as version %1, but its %2 is signed as version %3")
            .arg(expectedVersion, QLatin1String(kMainProgramName), version);
    }
    return {};
}

QString revocationListInForce(const QString& path, MakerRevocationList& list) {
    if (QString error = loadRevocationList(path, list); !error.isEmpty()) {
        // Whatever the loader left in list is dropped, so the caller goes on with an empty one.
        // The text is only a note, and verifyPackage does not refuse the package for it.
        list = {};
        return QStringLiteral(
                   "The revocation list in force, %1, cannot be used (%2): only the pinned serials are revoked "
                   "until a package brings a list the maker's root signed")
            .arg(path, error);
    }
    return {};
}

}  // namespace detail

QString verifyPackage(const QString& packagePath, const QString& expectedVersion, const QString& revocationListPath,
                      QString* revocationNote) {
    if (expectedVersion.isEmpty()) return QStringLiteral("the feed lists no version for it");
    // Qt replaces the X's to make a unique name and removes the folder when this object goes out
    // of scope, so the paths in unpacked are of no use after the return.
    QTemporaryDir folder(QDir(QDir::tempPath()).filePath(QStringLiteral("quillmere-update-check-XXXXXX")));
    if (!folder.isValid()) {
        return QStringLiteral("cannot create a folder to unpack it in: %1").arg(folder.errorString());
    }
    MakerRevocationList inForce;
    const QString note = detail::revocationListInForce(revocationListPath, inForce);
    // Written even when the note is empty, which clears an older text; the two returns above leave
    // it untouched.
    if (revocationNote) *revocationNote = note;
    detail::UnpackedPackage unpacked;
    if (QString error = detail::unpack(packagePath, folder.path(), unpacked, inForce); !error.isEmpty()) return error;
    if (QString error = detail::checkUnpackedPackage(unpacked, expectedVersion); !error.isEmpty()) return error;
    // Reached only by an accepted package, so a refused one does not get its list kept. An error
    // from this step becomes the result, like any other refusal.
    return keepRevocationList(revocationListPath, unpacked.revocation);
}

}  // namespace UpdatePackageVerifier
