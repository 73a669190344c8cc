#pragma once

// Every downloaded update passes verifyPackage before it may be applied: the package is unpacked into a fresh
// temporary folder under the install rules, then every image's signature, the signed list of all files and the
// program's version are checked. The result is empty when the package is accepted, else the first reason found,
// phrased to follow the package's name ("it ...").

#include <QString>

namespace UpdatePackageVerifier {

QString verifyPackage(const QString& packagePath, const QString& expectedVersion);

namespace detail {
struct UnpackedPackage;
// An empty expected version skips the version check.
QString checkUnpackedPackage(const UnpackedPackage& unpacked, const QString& expectedVersion);
}  // namespace detail

}  // namespace UpdatePackageVerifier
