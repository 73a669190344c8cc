#pragma once

// Builds signed update packages for the tests with the project's own tool and the lab signing CA, and takes
// them apart and puts them back together to make the faulty ones.

#include <QString>
#include <QStringList>
#include <vector>

#include "ZipBuilder.h"

namespace UpdatePackageLab {

// One of the lab's certificates: "maker", "without-usage", "vendor", "unlisted-vendor", "foreign-maker", "revoked".
// certificate is the path of its files without ".pem" and ".key".
struct Signer {
    QString certificate;
    QString root;
};
Signer signer(const QString& name);

// A file of the lab's certificate authority.
QString labFile(const QString& name);

// Writes path + ".p7s"; false when openssl failed.
bool sign(const QString& path, const Signer& signer);

// Adds a role note naming role to the program at path (another section each time), as the build gives its
// programs one; false when objcopy failed.
bool giveRole(const QString& path, const QString& role);

struct ToolRun {
    bool succeeded = false;
    QString output;
};
// The package tool with the maker's certificate, or another one; arguments after the signing ones.
ToolRun runPackageTool(const QStringList& arguments);
ToolRun runPackageToolSignedBy(const Signer& signer, const QStringList& arguments);

std::vector<ZipEntry> readPackage(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
// The package with one bit of the program's own data flipped: a change its signature covers, wherever the
// package's other entries (some read only by earlier updaters) happen to fall. Empty when it has no program.
QByteArray withProgramBitFlipped(QByteArray package);

}  // namespace UpdatePackageLab
