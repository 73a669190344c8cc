#pragma once

// The maker-signed list of every file a package unpacks, one "<sha256 hex>  <size>  <entry name>" line each:
// images carry signatures of their own, but QML, shaders, data and the signatures themselves are covered only
// here. The list is read and its signature checked before anything else is unpacked, but for the maker's
// revocation list, which the maker's root signs itself; then each entry is unpacked no further than its listed
// size and hashed on the way, so that a package the maker signed the list of writes nothing it did not list.

#include <QByteArray>
#include <QHash>
#include <QString>

#include "Update/MakerRevocationList.h"
#include "Update/UpdatePackageReader.h"

class QFile;

namespace UpdatePackageVerifier::detail {

struct ListedFile {
    QByteArray sha256;
    qint64 size = 0;
};
// Entry name to what the list says of it.
using FileList = QHash<QString, ListedFile>;

// Checks the signature of the list at path (its signature beside it) and reads it.
QString readSignedFileList(const QString& path, const MakerRevocationList& revocation, FileList& files);
// Unpacks an entry of the list: refused at the first byte past its listed size, or when its SHA-256 is not the
// listed one.
QString unpackListedFile(QFile& archive, const Entry& entry, const QString& targetPath, const ListedFile& listed);

}  // namespace UpdatePackageVerifier::detail
