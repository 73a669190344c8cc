#pragma once

// The maker-signed list of every file a package unpacks, one "<sha256 hex>  <entry name>" line each: images
// carry signatures of their own, but QML, shaders, data and the signatures themselves are covered only here.
// The list is read and its signature checked before anything else is unpacked, but for the maker's revocation
// list, which the maker's root signs itself.

#include <QByteArray>
#include <QHash>
#include <QString>

#include "Update/MakerRevocationList.h"

namespace UpdatePackageVerifier::detail {

struct UnpackedPackage;

// Checks the signature of the list at path (its signature beside it) and reads it: entry name to SHA-256.
QString readSignedFileList(const QString& path, const MakerRevocationList& revocation,
                           QHash<QString, QByteArray>& digests);
// Every unpacked file against the list read by unpack, and nothing listed that is not there.
QString checkFileList(const UnpackedPackage& unpacked);

}  // namespace UpdatePackageVerifier::detail
