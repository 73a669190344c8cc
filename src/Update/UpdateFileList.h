#pragma once

// The maker-signed list of every file a package unpacks, one "<sha256 hex>  <entry name>" line each: images
// carry signatures of their own, but QML, shaders, data and the signatures themselves are covered only here.

#include <QString>

namespace UpdatePackageVerifier::detail {

struct UnpackedPackage;

QString checkFileList(const UnpackedPackage& unpacked);

}  // namespace UpdatePackageVerifier::detail
