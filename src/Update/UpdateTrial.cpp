/*
 * Keeps the trial of a new version in one small text file under the install root, so that its
 * state outlives each process. begin writes the record with zero starts, recordStart raises the
 * count at each start of that version, and confirm or end deletes it. The object holds only the
 * root path and reads the file anew each time, so separate objects for one root, in the updater
 * and in the program, share the trial.
 */
#include "Update/UpdateTrial.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "Utils/WholeFileSave.h"

namespace {

QString removeFolder(const QString& path) {
    // A missing folder counts as removed, so a cleanup that was cut short can run again from the
    // beginning.
    if (!QFileInfo::exists(path) || QDir(path).removeRecursively()) return {};
    return QStringLiteral("cannot remove %1").arg(path);
}

QString removeFile(const QString& path) {
    if (!QFileInfo::exists(path) || QFile::remove(path)) return {};
    return QStringLiteral("cannot remove %1").arg(path);
}

}  // namespace

UpdateTrial::UpdateTrial(QString installRoot) : root_(std::move(installRoot)) {}

QString UpdateTrial::recordPath() const { return root_ + QLatin1Char('/') + QLatin1String(kRecordName); }

std::optional<UpdateTrial::Record> UpdateTrial::record() const {
    QFile file(recordPath());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // "VERSION STARTS"; anything else is not a record this program wrote.
    const QStringList fields = QString::fromUtf8(file.read(256)).trimmed().split(QLatin1Char(' '));
    bool number = false;
    const int starts = fields.size() == 2 ? fields[1].toInt(&number) : 0;
    // A malformed record becomes one with an empty version, not nullopt: recordStart then sees a
    // version other than the running one and deletes the file.
    if (!number || fields[0].isEmpty() || starts < 0) return Record{};
    return Record{fields[0], starts};
}

QString UpdateTrial::write(const Record& record) {
    QSaveFile file(recordPath());
    if (!file.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write %1").arg(recordPath());
    // QSaveFile syncs the file before it replaces the old one.
    if (!commitWhole(file, QStringLiteral("%1 %2\n").arg(record.version).arg(record.starts).toUtf8()))
        return QStringLiteral("cannot write %1").arg(recordPath());
    return {};
}

QString UpdateTrial::begin(const QString& version) { return write({version, 0}); }

UpdateTrial::StartVerdict UpdateTrial::recordStart(const QString& runningVersion) {
    const auto current = record();
    if (!current) return StartVerdict::NotOnTrial;
    if (current->version != runningVersion) {
        end();
        return StartVerdict::NotOnTrial;
    }
    // With two starts allowed, the count read is 0 at the first start, 1 at the second and 2 at
    // the third, which gets GoBack and is not counted itself.
    if (current->starts >= kStartsAllowed) return StartVerdict::GoBack;
    // Counted before anything can fail, so that a start killed later still counts.
    write({current->version, current->starts + 1});
    return StartVerdict::OnTrial;
}

QString UpdateTrial::removeLeftovers() {
    for (const char* folder : {"previous", "next"}) {
        if (QString error = removeFolder(root_ + QLatin1Char('/') + QLatin1String(folder)); !error.isEmpty()) {
            return error;
        }
    }
    if (QString error = removeFile(root_ + QLatin1Char('/') + QLatin1String(kPreviousUpdaterName)); !error.isEmpty()) {
        return error;
    }
    const QDir packages(root_ + QStringLiteral("/packages"));
    const QFileInfoList files = packages.entryInfoList(QDir::Files, QDir::Time);
    // QDir::Time sorts newest first, so index 0 is the package that stays.
    for (qsizetype index = 1; index < files.size(); ++index) {
        if (QString error = removeFile(files[index].absoluteFilePath()); !error.isEmpty()) return error;
    }
    return {};
}

QString UpdateTrial::confirm() {
    if (!record()) return {};
    // The record goes last: a confirmation cut short is done again at the next start.
    if (QString error = removeLeftovers(); !error.isEmpty()) return error;
    return end();
}

QString UpdateTrial::end() { return removeFile(recordPath()); }
