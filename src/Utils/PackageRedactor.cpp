#include "Utils/PackageRedactor.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <vector>

#include "Os/ThreadPriority.h"
#include "Utils/LogRedaction.h"
#include "Utils/Logger.h"

namespace {

constexpr int kMostRedactingWorkers = 4;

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
    // Symbolic links are listed as files but never followed into; they are left out like key files.
    QStringList paths;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) paths << files.next();

    // Files are redacted side by side: a package holds up to thirty logs of 10 MiB each. Each worker holds a
    // few copies of its file, so their number stays small.
    std::vector<FileOutcome> outcomes(static_cast<std::size_t>(paths.size()), FileOutcome::Unchanged);
    QThreadPool workers;
    workers.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, kMostRedactingWorkers));
    for (qsizetype index = 0; index < paths.size(); ++index) {
        workers.start([&, index] {
            // The pool's threads end with it, so lowering them touches no other work.
            Os::ThreadPriority::lowerForCurrentThread();
            const QString& path = paths.at(index);
            const QFileInfo info(path);
            const bool mustLeaveOut = info.isSymLink() || isKeyFile(QDir(folder).relativeFilePath(path));
            outcomes[static_cast<std::size_t>(index)] = mustLeaveOut ? leaveOut(path) : redactFile(path);
        });
    }
    workers.waitForDone();

    const auto count = [&](FileOutcome outcome) { return std::count(outcomes.begin(), outcomes.end(), outcome); };
    if (count(FileOutcome::Stuck) > 0) return false;
    const auto redactedCount = count(FileOutcome::Redacted);
    const auto leftOutCount = count(FileOutcome::LeftOut);
    if (redactedCount > 0 || leftOutCount > 0) {
        Logger::info(QStringLiteral("Log package: redacted keys or tokens in %1 file(s); left out %2 file(s) that "
                                    "couldn't be redacted")
                         .arg(redactedCount)
                         .arg(leftOutCount),
                     __FILE__, __LINE__);
    }
    return true;
}
