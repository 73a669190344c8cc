#pragma once

// Every downloaded update passes verifyPackage before it may be applied: the package is unpacked into a fresh
// temporary folder under the install rules, then every image's signature, the signed list of all files and the
// program's version are checked. The result is empty when the package is accepted, else the first reason found,
// phrased to follow the package's name ("it ..."). The maker's revocations in force are the pinned serials and the
// list kept at revocationListPath (none when empty); a newer list that an accepted package ships is kept there. A
// kept list that is damaged counts as none, so that the next package's list can take its place; revocationNote
// (may be null) then says so, for the log.

#include <QString>

#include "Update/MakerRevocationList.h"

namespace UpdatePackageVerifier {

QString verifyPackage(const QString& packagePath, const QString& expectedVersion, const QString& revocationListPath,
                      QString* revocationNote = nullptr);

namespace detail {
struct UnpackedPackage;
// An empty expected version skips the version check.
QString checkUnpackedPackage(const UnpackedPackage& unpacked, const QString& expectedVersion);
// The list kept at path. One that cannot be read or is no list the maker's root signed (garbled, emptied) is
// none: the pinned serials still apply, and a package's own list may replace it. The result then says what
// happened; it is empty when the list was read or there is none.
QString revocationListInForce(const QString& path, MakerRevocationList& list);
}  // namespace detail

}  // namespace UpdatePackageVerifier
