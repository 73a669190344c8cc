#pragma once

// What an unpacked file is and who signed it, under the maker's pinned root.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

#include "Os/CodeSignature.h"
#include "Update/MakerRevocationList.h"

namespace UpdatePackageVerifier::detail {

enum class ImageKind : std::int32_t { NotAnImage = 0, Program = 1, Library = 2, Driver = 3 };

struct SignedFile {
    QString path;
    QString label;
    ImageKind kind = ImageKind::Program;
};

struct SignatureCheck {
    QString error;
    bool signedByMaker = false;
    QString organisation;
};

// The detached signature of a file lies beside it, named as the file with ".p7s" added. A signer that the
// maker's root revoked (pinned or in the list in force) is refused.
SignatureCheck checkSignature(const QString& path, const MakerRevocationList& revocation);
const Os::CertificateDigest& makerRootCertificateDigest();
bool hasMakerKeyUsage(const std::vector<std::string>& keyUsages);
ImageKind imageKind(const QString& path);
// The version note the build writes into a program, trimmed; empty when there is none.
QString productVersion(const QString& path);
// An updater may be installed when its version is a version and not below the floor.
QString checkUpdaterVersion(const QString& version, const QString& floor);

const QStringList& libraryVendorOrganisations();
// This build's own version: a package's updater must not be older than the one running.
QString updaterVersionFloor();

}  // namespace UpdatePackageVerifier::detail
