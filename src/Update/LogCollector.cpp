/*
 * Gathers log files, optionally those changed since a given time, and packs them into one ZIP in
 * the temporary folder. createLogPackage works in a fixed order: copy the logs to a staging
 * folder, redact the copies, create the archive file, then let bsdtar fill it. Redaction touches
 * the copies, so the logs themselves stay as they were. A step that fails is logged and gives an
 * empty path; a finished archive stays on disk until cleanupLogPackage gets its path.
 */
#include "Update/LogCollector.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <chrono>

#include "Os/CommandRunner.h"
#include "Utils/Logger.h"
#include "Utils/PackageRedactor.h"

namespace {

constexpr std::chrono::milliseconds kArchiverTimeoutMs{30000};
constexpr QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString uniqueTargetName(const QFileInfo& file, QSet<QString>& usedNames) {
    QString name = file.fileName();
    const QString suffix = file.suffix().isEmpty() ? QString() : QLatin1Char('.') + file.suffix();
    // Logs from different folders can share a name: three files called app.log become app.log,
    // app_2.log and app_3.log. The caller must pass the same set for the whole batch, or the names
    // would collide.
    for (int counter = 2; usedNames.contains(name); ++counter) {
        name = QStringLiteral("%1_%2%3").arg(file.completeBaseName()).arg(counter).arg(suffix);
    }
    usedNames.insert(name);
    return name;
}

}  // namespace

QStringList LogCollector::collectLogFiles(const QDateTime& since) {
    const QStringList files = Logger::getLogFiles();
    // An invalid time, such as a default-constructed one, means no limit.
    if (!since.isValid()) return files;
    return filterModifiedSince(files, since);
}

QStringList LogCollector::filterModifiedSince(const QStringList& files, const QDateTime& since) {
    QStringList kept;
    for (const QString& path : files) {
        const QDateTime modified = fileModificationTime(path);
        // A file that is gone has an invalid time and drops out; one changed exactly at the limit
        // is kept.
        if (modified.isValid() && modified >= since) kept.append(path);
    }
    // The current log is always wanted, even when its modification time lags behind.
    const QString current = Logger::getCurrentLogFilePath();
    if (!current.isEmpty() && !kept.contains(current) && QFileInfo::exists(current)) kept.append(current);
    return kept;
}

QDateTime LogCollector::fileModificationTime(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.lastModified() : QDateTime();
}

bool LogCollector::copyLogFilesTo(const QStringList& files, const QString& folder) {
    QSet<QString> usedNames;
    int copied = 0;
    int failed = 0;
    for (const QString& path : files) {
        const QFileInfo source(path);
        // A vanished file counts as neither copied nor failed. Of five listed with one gone and
        // one unreadable, the summary below says 1 of 4 could not be copied and 3 remain.
        if (!source.exists()) {
            Logger::warning(QStringLiteral("LogCollector: Log file does not exist: %1").arg(path), __FILE__, __LINE__);
            continue;
        }
        const QString target = folder + QLatin1Char('/') + uniqueTargetName(source, usedNames);
        // QFile::copy does not overwrite, so a leftover of the same name has to go first.
        if (QFileInfo::exists(target)) QFile::remove(target);
        if (QFile::copy(path, target)) {
            ++copied;
        } else {
            ++failed;
            Logger::warning(QStringLiteral("LogCollector: Failed to copy log file: %1 to %2").arg(path, target),
                            __FILE__, __LINE__);
        }
    }
    if (failed > 0) {
        Logger::warning(
            QStringLiteral("LogCollector: %1 of %2 log files could not be copied; packaging the remaining %3")
                .arg(failed)
                .arg(failed + copied)
                .arg(copied),
            __FILE__, __LINE__);
    }
    // One copied file is enough: a partial set of logs is still worth packaging.
    return copied > 0;
}

bool LogCollector::zipDirectory(const QString& folder, const QString& archivePath) {
    Os::CommandOptions options;
    options.timeout = kArchiverTimeoutMs;
    // With -a, bsdtar picks the format from the archive's suffix, so the path must end in .zip to
    // yield a ZIP. -C with "." stores names relative to the folder, which keeps the staging path
    // out of the archive.
    const Os::CommandResult result = Os::CommandRunner::run(
        {"bsdtar", "-a", "-c", "-f", archivePath.toStdString(), "-C", folder.toStdString(), "."}, options);
    if (!result.started || result.timedOut) {
        Logger::error("LogCollector: bsdtar process timed out or failed to start", __FILE__, __LINE__);
        return false;
    }
    if (result.succeeded()) return true;
    Logger::error(QStringLiteral("LogCollector: bsdtar failed with exit code %1").arg(result.exitCode), __FILE__,
                  __LINE__);
    Logger::error(QStringLiteral("bsdtar output: %1").arg(QString::fromStdString(result.output)), __FILE__, __LINE__);
    return false;
}

QString LogCollector::createLogPackage(const QStringList& files, const QString& errorTypeLabel) {
    if (files.isEmpty()) {
        Logger::warning("LogCollector::createLogPackage: No log files to package", __FILE__, __LINE__);
        return {};
    }
    QTemporaryDir staging;
    if (!staging.isValid()) {
        Logger::error("LogCollector::createLogPackage: Failed to create temporary directory", __FILE__, __LINE__);
        return {};
    }
    // The staging folder is removed with the QTemporaryDir on every path out of here.
    if (!copyLogFilesTo(files, staging.path())) {
        Logger::error("LogCollector::createLogPackage: Could not copy any log file to the temp directory", __FILE__,
                      __LINE__);
        return {};
    }
    // Must run before anything is archived. A failure drops the whole package, so that no log with
    // keys or tokens left in it is packed.
    if (!PackageRedactor::redactFolder(staging.path())) {
        Logger::error(
            "LogCollector::createLogPackage: A log file with keys or tokens could not be redacted or left out",
            __FILE__, __LINE__);
        return {};
    }
    // The label becomes part of a file name, so it must not contain a slash. The time has whole
    // seconds: a second package with the same label within one second meets the existing file and
    // is refused below.
    const QString archiveName =
        QStringLiteral("quillmere_logs_%1_%2.zip")
            .arg(errorTypeLabel, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")));
    const QString archivePath = QDir::temp().filePath(archiveName);
    // The temporary folder is shared: the archive is created here first, new and readable by us alone, so that
    // the archiver never writes through a link or into a file someone else holds open.
    QFile archive(archivePath);
    if (!archive.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnlyFile)) {
        Logger::error(QStringLiteral("LogCollector::createLogPackage: Cannot create archive file %1: %2")
                          .arg(archivePath, archive.errorString()),
                      __FILE__, __LINE__);
        return {};
    }
    // Closed but left in place, empty: bsdtar opens it by name, and an existing file keeps its
    // owner-only permissions.
    archive.close();
    if (!zipDirectory(staging.path(), archivePath)) {
        Logger::error("LogCollector::createLogPackage: Failed to create ZIP archive", __FILE__, __LINE__);
        // Removes the file created above, which may be empty or half written.
        archive.remove();
        return {};
    }
    Logger::info(QStringLiteral("LogCollector: Created log package: %1 (%2 files)").arg(archivePath).arg(files.size()),
                 __FILE__, __LINE__);
    return archivePath;
}

void LogCollector::cleanupLogPackage(const QString& packagePath) {
    // The empty path of a failed createLogPackage can be passed here, and a package already gone
    // is no error.
    if (packagePath.isEmpty() || !QFileInfo::exists(packagePath)) return;
    if (QFile::remove(packagePath)) {
        Logger::debug(QStringLiteral("LogCollector: Cleaned up log package: %1").arg(packagePath), __FILE__, __LINE__);
    } else {
        Logger::warning(QStringLiteral("LogCollector: Failed to clean up log package: %1").arg(packagePath), __FILE__,
                        __LINE__);
    }
}
