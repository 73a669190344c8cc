#include "Utils/PackageRedactor.h"

#include <QDebug>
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

enum class FileOutcome { Unchanged, Redacted, LeftOut, Stuck, Failed };

FileOutcome leaveOut(const QString& path) { return QFile::remove(path) ? FileOutcome::LeftOut : FileOutcome::Stuck; }

bool isConfFile(const QString& path) { return path.endsWith(QLatin1String(".conf"), Qt::CaseInsensitive); }

// Each worker reads all its files into one buffer. A fresh 10 MiB buffer per file would be mapped and unmapped
// every time, and a lowered thread holding the address-space lock for that holds up the window's thread.
QByteArray& workerBuffer() {
    thread_local QByteArray buffer;
    return buffer;
}

bool readWhole(const QString& path, QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    content.resize(file.size());
    const qint64 bytesRead = file.read(content.data(), content.size());
    if (bytesRead < 0) return false;
    content.resize(bytesRead);
    return true;
}

FileOutcome redactFile(const QString& path) {
    QByteArray& content = workerBuffer();
    if (!readWhole(path, content)) return leaveOut(path);

    const int result = LogRedaction::redactFileContent(content, isConfFile(path));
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
    for (std::size_t slot = 0; slot < outcomes.size(); ++slot) {
        workers.start([&folder, &path = paths.at(static_cast<qsizetype>(slot)), &outcome = outcomes[slot]] {
            // The pool's threads end with it, so lowering them touches no other work.
            Os::ThreadPriority::lowerForCurrentThread();
            // An exception past a pool's thread would end the program; the file fails the package instead.
            try {
                const bool mustLeaveOut = QFileInfo(path).isSymLink() || isKeyFile(QDir(folder).relativeFilePath(path));
                outcome = mustLeaveOut ? leaveOut(path) : redactFile(path);
            } catch (const std::exception& error) {
                qWarning().noquote() << QStringLiteral("Failed to redact %1 for the package: %2")
                                            .arg(path, QString::fromLocal8Bit(error.what()));
                outcome = FileOutcome::Failed;
            }
        });
    }
    workers.waitForDone();

    const auto count = [&](FileOutcome outcome) { return std::count(outcomes.begin(), outcomes.end(), outcome); };
    if (count(FileOutcome::Stuck) > 0 || count(FileOutcome::Failed) > 0) return false;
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
