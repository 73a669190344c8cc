#include "Update/Updater/InstallSwap.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "Os/PathExchange.h"
#include "Update/PerUserInstall.h"
#include "Update/UpdateImageSignature.h"
#include "Update/UpdatePackageUnpack.h"
#include "Update/UpdatePackageVerifier.h"
#include "Update/UpdateTrial.h"

namespace {

QString fromOs(const std::string& text) { return QString::fromStdString(text); }

constexpr QFile::Permissions kProgramPermissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                   QFile::ExeOther;

// A package carries no file modes: its programs are made executable here, everything else stays as unpacked.
QString makeProgramsExecutable(const UpdatePackageVerifier::detail::UnpackedPackage& unpacked) {
    using UpdatePackageVerifier::detail::ImageKind;
    QStringList programs{unpacked.updaterPath};
    for (const QString& file : unpacked.installedFiles) {
        const QString path = unpacked.installRoot + QLatin1Char('/') + file;
        if (UpdatePackageVerifier::detail::imageKind(path) == ImageKind::Program) programs << path;
    }
    for (const QString& program : programs) {
        if (!QFile::setPermissions(program, kProgramPermissions)) {
            return QStringLiteral("cannot make %1 executable").arg(program);
        }
    }
    return {};
}

QString removeFolder(const QString& path) {
    if (!QFileInfo::exists(path)) return {};
    if (QDir(path).removeRecursively()) return {};
    return QStringLiteral("cannot remove %1").arg(path);
}

QString removeFile(const QString& path) {
    if (!QFileInfo::exists(path) || QFile::remove(path)) return {};
    return QStringLiteral("cannot remove %1").arg(path);
}

// rename(2) replaces a file, a running updater's among them, without touching the image it runs from.
QString moveOver(const QString& from, const QString& to) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) return {};
    return QStringLiteral("cannot move %1 to %2").arg(from, to);
}

}  // namespace

InstallSwap::InstallSwap(QString root, StepHook afterStep) : root_(std::move(root)), afterStep_(std::move(afterStep)) {}

QString InstallSwap::currentFolder() const { return root_ + '/' + PerUserInstall::kProgramFolder; }
QString InstallSwap::previousFolder() const { return root_ + '/' + PerUserInstall::kPreviousFolder; }
QString InstallSwap::nextFolder() const { return root_ + '/' + PerUserInstall::kNextFolder; }
QString InstallSwap::updaterPath() const { return root_ + '/' + PerUserInstall::kUpdater; }
QString InstallSwap::revocationListPath() const {
    return root_ + QLatin1Char('/') + QLatin1String(UpdatePackageVerifier::kRevocationListName);
}
QString InstallSwap::previousUpdaterPath() const {
    return root_ + QLatin1Char('/') + QLatin1String(UpdateTrial::kPreviousUpdaterName);
}

void InstallSwap::reached(const QString& step) const {
    if (afterStep_) afterStep_(step);
}

QString InstallSwap::removeLeftovers() {
    // A run killed after the exchange leaves the old version in next/current or previous/: current/ is
    // complete either way, so both only go, with the old updater.
    if (QString error = removeFolder(nextFolder()); !error.isEmpty()) return error;
    if (QString error = removeFolder(previousFolder()); !error.isEmpty()) return error;
    return removeFile(previousUpdaterPath());
}

QString InstallSwap::stage(const QString& packagePath, const QString& expectedVersion, QString* revocationNote) {
    using namespace UpdatePackageVerifier::detail;
    if (QString error = removeFolder(nextFolder()); !error.isEmpty()) return error;
    UpdatePackageVerifier::MakerRevocationList inForce;
    const QString note = revocationListInForce(revocationListPath(), inForce);
    if (revocationNote) *revocationNote = note;
    UnpackedPackage unpacked;
    QString reason = unpack(packagePath, nextFolder(), unpacked, inForce);
    if (reason.isEmpty()) reason = UpdatePackageVerifier::detail::checkUnpackedPackage(unpacked, expectedVersion);
    if (reason.isEmpty() && unpacked.updaterPath.isEmpty()) reason = QStringLiteral("it holds no updater");
    if (reason.isEmpty() && !QFileInfo(unpacked.installRoot).isDir()) reason = QStringLiteral("it installs nothing");
    if (!reason.isEmpty()) {
        removeFolder(nextFolder());
        return QStringLiteral("Update package refused: %1: %2").arg(QFileInfo(packagePath).fileName(), reason);
    }
    // From now on every check of this install knows what the package's list revokes.
    if (QString error = UpdatePackageVerifier::keepRevocationList(revocationListPath(), unpacked.revocation);
        !error.isEmpty()) {
        removeFolder(nextFolder());
        return error;
    }
    if (QString error = makeProgramsExecutable(unpacked); !error.isEmpty()) return error;
    reached(QStringLiteral("unpacked"));
    if (QString error = fromOs(Os::syncFileSystem(root_.toStdString())); !error.isEmpty()) return error;
    return {};
}

QString InstallSwap::exchange(const QString& version) {
    // On disk before the swap: whatever ends this run, a start of the new version finds it on trial.
    if (QString error = UpdateTrial(root_).begin(version); !error.isEmpty()) return error;
    if (QString error = fromOs(Os::syncFileSystem(root_.toStdString())); !error.isEmpty()) return error;
    reached(QStringLiteral("on-trial"));
    const QString staged = nextFolder() + QStringLiteral("/current");
    if (QString error = fromOs(Os::exchangePaths(staged.toStdString(), currentFolder().toStdString()));
        !error.isEmpty()) {
        UpdateTrial(root_).end();
        return error;
    }
    reached(QStringLiteral("exchanged"));
    if (!QDir().rename(staged, previousFolder())) return QStringLiteral("cannot keep the old version in previous/");
    reached(QStringLiteral("kept-previous"));
    return {};
}

QString InstallSwap::installUpdater() {
    // The old updater stays beside it until the new version is confirmed, for the way back.
    if (QString error = removeFile(previousUpdaterPath()); !error.isEmpty()) return error;
    if (::link(QFile::encodeName(updaterPath()).constData(), QFile::encodeName(previousUpdaterPath()).constData()) !=
        0) {
        return QStringLiteral("cannot keep the old updater as %1").arg(previousUpdaterPath());
    }
    if (QString error = moveOver(nextFolder() + QStringLiteral("/Update"), updaterPath()); !error.isEmpty()) {
        return error;
    }
    reached(QStringLiteral("updater-installed"));
    // The old version is in previous/ by now: what is left of the work folder is the package's metadata.
    return removeFolder(nextFolder());
}

QString InstallSwap::rollBack() {
    // A run killed right after the exchange left the old version in next/current.
    QString old = previousFolder();
    if (!QFileInfo(old).isDir()) old = nextFolder() + QStringLiteral("/current");
    if (!QFileInfo(old).isDir()) {
        UpdateTrial(root_).end();
        return QStringLiteral("the old version is gone; nothing to go back to");
    }
    if (QString error = fromOs(Os::exchangePaths(old.toStdString(), currentFolder().toStdString())); !error.isEmpty()) {
        return error;
    }
    reached(QStringLiteral("rolled-back"));
    if (QFileInfo::exists(previousUpdaterPath())) {
        if (QString error = moveOver(previousUpdaterPath(), updaterPath()); !error.isEmpty()) return error;
    }
    UpdateTrial(root_).end();
    return removeLeftovers();
}
