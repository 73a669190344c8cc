#include "Utils/PackageRedactor.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "Os/ThreadPriority.h"
#include "Utils/LogRedaction.h"
#include "Utils/Logger.h"

namespace {

constexpr int kMostRedactingWorkers = 4;

enum class FileOutcome { Unchanged, Redacted, LeftOut, Stuck, NotAdded, Failed };

FileOutcome leaveOut(const QString& path) { return QFile::remove(path) ? FileOutcome::LeftOut : FileOutcome::Stuck; }

bool isConfFile(const QString& path) { return path.endsWith(QLatin1String(".conf"), Qt::CaseInsensitive); }

// Each worker reads all its files into one buffer. A fresh 10 MiB buffer per file would be mapped and unmapped
// every time, and a lowered thread holding the address-space lock for that holds up the window's thread.
QByteArray& workerBuffer() {
    thread_local QByteArray buffer;
    return buffer;
}

// Up to the size the file has now: a log still being written is taken as it stood when opened.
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

// One read of the source into a buffer of its own, redacted there: a file that cannot be redacted is never
// handed on.
FileOutcome readRedacted(const PackageRedactor::AddedFile& file, QByteArray& content) {
    if (PackageRedactor::isKeyFile(file.name)) return FileOutcome::LeftOut;
    if (!readWhole(file.source, content)) {
        qWarning().noquote() << QStringLiteral("Failed to read log file %1 for the package").arg(file.source);
        return FileOutcome::NotAdded;
    }
    const int result = LogRedaction::redactFileContent(content, isConfFile(file.name));
    if (result == LogRedaction::kContentCannotBeRedacted) return FileOutcome::LeftOut;
    return result == LogRedaction::kContentRedacted ? FileOutcome::Redacted : FileOutcome::Unchanged;
}

// Written into the folder; a partly written file is taken out again.
bool writeInto(const QString& folder, const PackageRedactor::AddedFile& file, const QByteArray& content) {
    const QString target = folder + QLatin1Char('/') + file.name;
    QFile output(target);
    if (output.open(QIODevice::WriteOnly | QIODevice::Truncate) && output.write(content) == content.size()) return true;
    output.close();
    qWarning().noquote() << QStringLiteral("Failed to copy log file %1 to %2").arg(file.source, target);
    return !QFileInfo::exists(target) || QFile::remove(target);
}

}  // namespace

bool PackageRedactor::isKeyFile(const QString& relativePath) {
    const QString normalized = QDir::cleanPath(relativePath);
    return normalized.endsWith(QLatin1String(".key"), Qt::CaseInsensitive) ||
           normalized.split(QLatin1Char('/')).contains(QLatin1String("keys"), Qt::CaseInsensitive);
}

bool PackageRedactor::redactFolder(const QString& folder, const QList<AddedFile>& added) {
    return redactFolder(folder, added, [&folder](const AddedFile& file, const QByteArray& content) {
        return writeInto(folder, file, content);
    });
}

bool PackageRedactor::redactFolder(const QString& folder, const QList<AddedFile>& added, const AddedFileSink& sink) {
    // Symbolic links are listed as files but never followed into; they are left out like key files.
    QStringList paths;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) paths << files.next();

    // Of added files sharing a name, the last one is the one packed; the order given is kept.
    QHash<QString, qsizetype> lastByName;
    for (qsizetype index = 0; index < added.size(); ++index) lastByName.insert(added.at(index).name, index);
    std::vector<const AddedFile*> toAdd;
    for (qsizetype index = 0; index < added.size(); ++index) {
        if (lastByName.value(added.at(index).name) == index) toAdd.push_back(&added.at(index));
    }

    // Files are redacted side by side: a package holds up to thirty logs of 10 MiB each. Each worker holds a
    // few copies of its file, so their number stays small.
    const int workerCount = std::clamp(QThread::idealThreadCount(), 1, kMostRedactingWorkers);
    std::vector<FileOutcome> outcomes(paths.size() + toAdd.size(), FileOutcome::Unchanged);
    QThreadPool workers;
    workers.setMaxThreadCount(workerCount);
    const auto startWorker = [&workers](std::function<void()> work) {
        workers.start([work = std::move(work)] {
            // The pool's threads end with it, so lowering them touches no other work.
            Os::ThreadPriority::lowerForCurrentThread();
            work();
        });
    };
    for (std::size_t slot = 0; slot < static_cast<std::size_t>(paths.size()); ++slot) {
        startWorker([&folder, &path = paths.at(static_cast<qsizetype>(slot)), &outcome = outcomes[slot]] {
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

    // Added files take turns in a ring of buffers, each reused once the sink has taken its file: a fresh
    // 10 MiB buffer per file would be mapped and unmapped every time (see workerBuffer).
    std::vector<QByteArray> ring(static_cast<std::size_t>(workerCount));
    std::vector<std::future<FileOutcome>> redacted(toAdd.size());
    std::size_t started = 0;
    bool sinkRefused = false;
    // A file that cannot be read or redacted (an allocation failure on a large log) throws here, from its task or
    // the sink. The workers still use the ring, so they end before it goes, and the package fails.
    try {
        for (std::size_t index = 0; index < toAdd.size(); ++index) {
            for (; started < toAdd.size() && started < index + ring.size(); ++started) {
                auto task = std::make_shared<std::packaged_task<FileOutcome()>>(
                    [file = toAdd[started], &buffer = ring[started % ring.size()]] {
                        return readRedacted(*file, buffer);
                    });
                redacted[started] = task->get_future();
                startWorker([task] { (*task)(); });
            }
            FileOutcome& outcome = outcomes[static_cast<std::size_t>(paths.size()) + index];
            outcome = redacted[index].get();
            const bool handedOn = outcome == FileOutcome::Redacted || outcome == FileOutcome::Unchanged;
            if (handedOn && !sink(*toAdd[index], ring[index % ring.size()])) {
                sinkRefused = true;
                break;
            }
        }
    } catch (const std::exception& error) {
        workers.waitForDone();
        Logger::error(
            QStringLiteral("Log package: a log could not be redacted: %1").arg(QString::fromLocal8Bit(error.what())),
            __FILE__, __LINE__);
        return false;
    }
    workers.waitForDone();

    const auto count = [&](FileOutcome outcome) { return std::count(outcomes.begin(), outcomes.end(), outcome); };
    if (sinkRefused || count(FileOutcome::Stuck) > 0 || count(FileOutcome::Failed) > 0) return false;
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
