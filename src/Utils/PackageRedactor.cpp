#include "Utils/PackageRedactor.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "Utils/LogRedaction.h"
#include "Utils/Logger.h"

namespace {

enum class FileOutcome { Unchanged, Redacted, LeftOut, Stuck };

FileOutcome leaveOut(const QString& path) { return QFile::remove(path) ? FileOutcome::LeftOut : FileOutcome::Stuck; }

FileOutcome redactFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return leaveOut(path);
    QByteArray content = file.readAll();
    file.close();

    const bool isConfFile = path.endsWith(QLatin1String(".conf"), Qt::CaseInsensitive);
    const int result = LogRedaction::redactFileContent(content, isConfFile);
    if (result == LogRedaction::kContentUnchanged) return FileOutcome::Unchanged;
    if (result == LogRedaction::kContentRedacted) {
        QFile rewritten(path);
        if (rewritten.open(QIODevice::WriteOnly | QIODevice::Truncate) && rewritten.write(content) == content.size()) {
            return FileOutcome::Redacted;
        }
    }
    return leaveOut(path);
}

}  // namespace

bool PackageRedactor::isKeyFile(const QString& relativePath) {
    const QString normalized = QDir::cleanPath(relativePath);
    return normalized.endsWith(QLatin1String(".key"), Qt::CaseInsensitive) ||
           normalized.split(QLatin1Char('/')).contains(QLatin1String("keys"), Qt::CaseInsensitive);
}

bool PackageRedactor::redactFolder(const QString& folder) {
    const QDir root(folder);
    int redactedCount = 0;
    int leftOutCount = 0;
    // Symbolic links are listed as files but never followed into; they are left out like key files.
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QFileInfo info(path);
        const bool mustLeaveOut = info.isSymLink() || isKeyFile(root.relativeFilePath(path));
        const FileOutcome outcome = mustLeaveOut ? leaveOut(path) : redactFile(path);
        if (outcome == FileOutcome::Stuck) return false;
        if (outcome == FileOutcome::Redacted) ++redactedCount;
        if (outcome == FileOutcome::LeftOut) ++leftOutCount;
    }
    if (redactedCount > 0 || leftOutCount > 0) {
        Logger::info(QStringLiteral("Log package: redacted keys or tokens in %1 file(s); left out %2 file(s) that "
                                    "couldn't be redacted")
                         .arg(redactedCount)
                         .arg(leftOutCount),
                     __FILE__, __LINE__);
    }
    return true;
}
