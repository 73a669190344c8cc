#include "Update/HelperInstallCheck.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVersionNumber>

#include "Os/RegularFileRead.h"
#include "Os/RootOnlyPath.h"
#include "Update/PerUserInstall.h"
#include "Update/UpdateImageSignature.h"
#include "Update/UpdatePackageUnpack.h"
#include "Update/UpdatePackageVerifier.h"

namespace {

constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;

QString installRootOf(const QString& programFolder) {
    return QFileInfo(QDir(programFolder).absolutePath()).absolutePath();
}

bool isPerUserInstall(const QString& programFolder) {
    return QDir(programFolder).dirName() == QLatin1String(PerUserInstall::kProgramFolder) &&
           QFileInfo::exists(installRootOf(programFolder) + '/' + PerUserInstall::kUpdater);
}

// False with error set when the source is there but cannot be copied; a missing source is no error.
bool copyOnce(const QString& source, const QString& target, QString& error) {
    if (!QFileInfo(source).exists() && !QFileInfo(source).isSymLink()) return true;
    std::string readError;
    const auto bytes = Os::readRegularFile(QFile::encodeName(source).toStdString(), kMaxFileBytes, readError);
    if (!bytes) {
        error = QString::fromStdString(readError);
        return false;
    }
    QFile copy(target);
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        copy.write(bytes->data(), qint64(bytes->size())) != qint64(bytes->size()) ||
        !copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        error = QStringLiteral("cannot copy %1: %2").arg(source, copy.errorString());
        return false;
    }
    return true;
}

}  // namespace

QString HelperInstallFiles::stage(const QString& programFolder, const QString& helperName,
                                  const QStringList& besideHelper) {
    programFolder_ = programFolder;
    helperName_ = helperName;
    needSignature_.clear();
    if (!folder_.isValid()) return QStringLiteral("cannot create a folder to check the helper in");
    if (::geteuid() == 0) {
        std::string reason;
        if (!Os::RootOnlyPath::check(QFile::encodeName(folder_.path()).toStdString(), reason)) {
            return QStringLiteral("cannot check the helper in %1: %2")
                .arg(folder_.path(), QString::fromStdString(reason));
        }
    }
    const QString signatureSuffix = QLatin1String(UpdatePackageVerifier::detail::kSignatureSuffix);
    if (!QFileInfo(programFolder + QLatin1Char('/') + helperName).exists()) {
        return QStringLiteral("there is no %1 in %2").arg(helperName, programFolder);
    }
    for (const QString& name : QStringList{helperName} + besideHelper) {
        const QString source = programFolder + QLatin1Char('/') + name;
        if (!QFileInfo(source).exists() && !QFileInfo(source).isSymLink()) continue;
        // A file that others than root can change needs the maker's signature; one of root's alone cannot change.
        std::string notRootOnly;
        if (!Os::RootOnlyPath::check(QFile::encodeName(source).toStdString(), notRootOnly)) needSignature_.append(name);
        QString error;
        if (!copyOnce(source, stagedPath(name), error) ||
            !copyOnce(source + signatureSuffix, stagedPath(name) + signatureSuffix, error)) {
            return error;
        }
    }
    if (!isPerUserInstall(programFolder)) return {};
    QString error;
    const QString listName = QLatin1String(UpdatePackageVerifier::kRevocationListName);
    copyOnce(installRootOf(programFolder) + QLatin1Char('/') + listName, stagedPath(listName), error);
    return error;
}

QString HelperInstallFiles::stagedPath(const QString& fileName) const { return folder_.filePath(fileName); }

void HelperInstallFiles::chooseRevocationList(const QString& keptRevocationListPath) {
    using namespace UpdatePackageVerifier;
    if (QString note = detail::revocationListInForce(keptRevocationListPath, revocation_); !note.isEmpty()) {
        notes_.append(note);
    }
    if (!isPerUserInstall(programFolder_)) return;
    const QString broughtPath = stagedPath(QLatin1String(kRevocationListName));
    MakerRevocationList brought;
    // A damaged list in the install brings nothing; the one kept for root stays in force.
    if (QString error = loadRevocationList(broughtPath, brought); !error.isEmpty()) {
        notes_.append(QStringLiteral("The revocation list %1/%2 is not used: %3")
                          .arg(installRootOf(programFolder_), QLatin1String(kRevocationListName), error));
        return;
    }
    // An older list in the install is no threat: the one kept for root stays in force.
    if (!brought.isEmpty() && checkMayReplace(brought, revocation_).isEmpty()) revocation_ = brought;
}

QString HelperInstallFiles::checkMayBeInstalled(const QString& installedHelperPath,
                                                const QString& keptRevocationListPath) {
    revocation_ = {};
    notes_.clear();
    if (needSignature_.isEmpty()) return {};
    chooseRevocationList(keptRevocationListPath);
    for (const QString& name : needSignature_) {
        const QString shipped = programFolder_ + QLatin1Char('/') + name;
        const auto check = UpdatePackageVerifier::detail::checkSignature(stagedPath(name), revocation_);
        if (!check.error.isEmpty()) return QStringLiteral("Refusing to install %1: %2").arg(shipped, check.error);
        if (!check.signedByMaker) {
            return QStringLiteral("Refusing to install %1: it is signed by '%2', which is not the maker")
                .arg(shipped, check.organisation);
        }
    }
    return checkNotOlder(installedHelperPath);
}

QString HelperInstallFiles::keepRevocationList(const QString& keptRevocationListPath) const {
    return UpdatePackageVerifier::keepRevocationList(keptRevocationListPath, revocation_);
}

QString HelperInstallFiles::checkNotOlder(const QString& installedHelperPath) const {
    using UpdatePackageVerifier::detail::productVersion;
    if (!needSignature_.contains(helperName_) || !QFileInfo::exists(installedHelperPath)) return {};
    const QString installedVersion = productVersion(installedHelperPath);
    const QString stagedVersion = productVersion(stagedPath(helperName_));
    if (installedVersion.isEmpty()) return {};
    if (QVersionNumber::fromString(stagedVersion) < QVersionNumber::fromString(installedVersion)) {
        return QStringLiteral("Refusing to install %1: it is version %2, older than the installed helper's %3")
            .arg(programFolder_ + QLatin1Char('/') + helperName_,
                 stagedVersion.isEmpty() ? QStringLiteral("(none)") : stagedVersion, installedVersion);
    }
    return {};
}
