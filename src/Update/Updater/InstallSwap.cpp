#include "Update/Updater/InstallSwap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "Os/PathExchange.h"
#include "Update/PerUserInstall.h"
#include "Update/UpdateImageSignature.h"
#include "Update/UpdatePackageUnpack.h"
#include "Update/UpdatePackageVerifier.h"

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

}  // namespace

InstallSwap::InstallSwap(QString root, StepHook afterStep) : root_(std::move(root)), afterStep_(std::move(afterStep)) {}

QString InstallSwap::currentFolder() const { return root_ + '/' + PerUserInstall::kProgramFolder; }
QString InstallSwap::previousFolder() const { return root_ + '/' + PerUserInstall::kPreviousFolder; }
QString InstallSwap::nextFolder() const { return root_ + '/' + PerUserInstall::kNextFolder; }

void InstallSwap::reached(const QString& step) const {
    if (afterStep_) afterStep_(step);
}

QString InstallSwap::removeLeftovers() {
    // A run killed after the exchange leaves the old version in next/current or previous/: current/ is
    // complete either way, so both only go.
    if (QString error = removeFolder(nextFolder()); !error.isEmpty()) return error;
    return removeFolder(previousFolder());
}

QString InstallSwap::stage(const QString& packagePath, const QString& expectedVersion) {
    using namespace UpdatePackageVerifier::detail;
    if (QString error = removeFolder(nextFolder()); !error.isEmpty()) return error;
    UnpackedPackage unpacked;
    QString reason = unpack(packagePath, nextFolder(), unpacked);
    if (reason.isEmpty()) reason = UpdatePackageVerifier::detail::checkUnpackedPackage(unpacked, expectedVersion);
    if (reason.isEmpty() && unpacked.updaterPath.isEmpty()) reason = QStringLiteral("it holds no updater");
    if (reason.isEmpty() && !QFileInfo(unpacked.installRoot).isDir()) reason = QStringLiteral("it installs nothing");
    if (!reason.isEmpty()) {
        removeFolder(nextFolder());
        return QStringLiteral("Update package refused: %1: %2").arg(QFileInfo(packagePath).fileName(), reason);
    }
    if (QString error = makeProgramsExecutable(unpacked); !error.isEmpty()) return error;
    reached(QStringLiteral("unpacked"));
    if (QString error = fromOs(Os::syncFileSystem(root_.toStdString())); !error.isEmpty()) return error;
    return {};
}

QString InstallSwap::exchange() {
    const QString staged = nextFolder() + QStringLiteral("/current");
    if (QString error = fromOs(Os::exchangePaths(staged.toStdString(), currentFolder().toStdString()));
        !error.isEmpty()) {
        return error;
    }
    reached(QStringLiteral("exchanged"));
    if (!QDir().rename(staged, previousFolder())) return QStringLiteral("cannot keep the old version in previous/");
    reached(QStringLiteral("kept-previous"));
    return {};
}

QString InstallSwap::installUpdater() {
    const QString staged = nextFolder() + QStringLiteral("/Update");
    const QString target = root_ + QStringLiteral("/Update");
    // rename(2) replaces the running updater's file without touching the image it runs from.
    if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) != 0) {
        return QStringLiteral("cannot install the new updater as %1").arg(target);
    }
    reached(QStringLiteral("updater-installed"));
    return {};
}

QString InstallSwap::rollBack() {
    if (!QFileInfo(previousFolder()).isDir()) return QStringLiteral("the old version is gone; nothing to go back to");
    if (QString error = fromOs(Os::exchangePaths(previousFolder().toStdString(), currentFolder().toStdString()));
        !error.isEmpty()) {
        return error;
    }
    reached(QStringLiteral("rolled-back"));
    return removeLeftovers();
}

QString InstallSwap::finish() {
    if (QString error = removeFolder(previousFolder()); !error.isEmpty()) return error;
    return removeFolder(nextFolder());
}
