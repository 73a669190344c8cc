/*
 * Turns messages from any thread into redacted, timestamped lines in one open file, and copies
 * them to the console and, when critical, to the system log. The level functions all end in write,
 * which filters, redacts, takes the state mutex, rotates the file if it has grown too large, and
 * then writes. Until initialize has opened a file, and again after shutdown, messages reach Qt's
 * debug output at most. The mutex is not recursive: the rotation helpers expect it to be held
 * already, and the directory lookups take no lock, so that initialize can call them while holding
 * it.
 */
#include "Utils/Logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageLogger>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>
#include <atomic>
#include <cstdio>

#include "Os/CrashSignals.h"
#include "Os/ProcessIdentity.h"
#include "Os/SystemLog.h"
#include "Utils/CoreLogger.h"
#include "Utils/LogFileRotation.h"
#include "Utils/LogRedaction.h"

namespace {

// Append places each write at the current end of the file, so text added through another
// descriptor is not overwritten.
constexpr QIODevice::OpenMode kLogOpenMode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text;
constexpr int kThreadIdHexDigits = 16;
// A fixed label for the first line of a session: write keeps only the file name, so it shows as
// [Logger:139].
constexpr const char* kInitializedSourceFile = "src/Utils/Logger";
constexpr int kInitializedSourceLine = 139;

// The mutex guards the other fields. The level, the echo switch and the main thread are atomics
// outside it, because they are also read without the lock.
struct LoggerState {
    QMutex mutex;
    QFile logFile;
    QString logDirectory;
    QString processType = QStringLiteral("main");
};

// Never destroyed: late messages during process exit must still find the record.
LoggerState& state() {
    static LoggerState* const instance = new LoggerState();
    return *instance;
}

std::atomic<int> minimumLevel{Logger::Debug};
std::atomic<bool> debugEcho{true};
int sequenceNumber = 1;  // guarded by the state mutex
std::atomic<QThread*> mainThread{nullptr};

// The main thread is known only once initialize has run. Other ids are padded to 16 hexadecimal
// digits, so id 4660 reads 0x0000000000001234.
QString threadLabel() {
    if (QThread::currentThread() == mainThread.load()) return QStringLiteral("MainThread");
    return QStringLiteral("0x%1").arg(static_cast<quint64>(Os::ProcessIdentity::currentThreadId()), kThreadIdHexDigits,
                                      16, QLatin1Char('0'));
}

// Needs logDirectory and processType set and the mutex held. The sequence number keeps names apart
// when two files of one process start within the same second.
QString newLogFilePath(const LoggerState& current) {
    const QString fileTime = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss_t"));
    const std::string name =
        LogFileRotation::fileName(current.processType.toStdString(), fileTime.toStdString(),
                                  static_cast<long long>(QCoreApplication::applicationPid()), sequenceNumber);
    return current.logDirectory + QLatin1Char('/') + QString::fromStdString(name);
}

QString now(const char* format) { return QDateTime::currentDateTime().toString(QLatin1String(format)); }

// The crash handler is given the name only after a successful open, and this runs again after each
// rotation so that its reports follow the current file.
bool openLogFile(QFile& file) {
    if (!file.open(kLogOpenMode)) return false;
    // The crash handler writes without this logger's lock, through its own descriptor on the same file.
    Os::CrashSignals::setReportFile(file.fileName().toStdString());
    return true;
}

// The flush hands the text to the system before returning, so a line is not left in a buffer if
// the process dies next.
void writeRaw(QFile& file, const QString& text) {
    QTextStream stream(&file);
    stream << text;
    stream.flush();
}

void writeToConsole(FILE* stream, const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// With the debug echo on every line goes to Qt's message output at its level; otherwise warnings go to standard
// output and errors to standard error.
void echo(int level, const QString& line) {
    // write calls this with the state mutex held, so a Qt message handler must not log back
    // through Logger: it would wait for its own thread.
    if (debugEcho.load()) {
        QMessageLogger logger;
        switch (level) {
            case Logger::Debug:
                logger.debug().noquote() << line;
                break;
            case Logger::Warning:
                logger.warning().noquote() << line;
                break;
            case Logger::Error:
            case Logger::Critical:
                logger.critical().noquote() << line;
                break;
            default:
                logger.info().noquote() << line;
                break;
        }
        return;
    }
    if (level != Logger::Warning && level != Logger::Error && level != Logger::Critical) return;
    writeToConsole(level == Logger::Warning ? stdout : stderr, line);
}

// With sorted false the order is whatever the directory yields. The check for an empty name
// matters because QDir takes an empty path as the current directory.
QStringList filesNewestFirst(const QString& directory, const QString& nameFilter, bool sorted) {
    const QDir dir(directory);
    if (directory.isEmpty() || !dir.exists()) return {};
    const QDir::SortFlags order = sorted ? QDir::Time : QDir::NoSort;
    QStringList paths;
    for (const QFileInfo& info : dir.entryInfoList({nameFilter}, QDir::Files, order)) {
        paths << info.absoluteFilePath();
    }
    return paths;
}

// Keeps the first position of a path, so the order of the calls decides the order of the result.
void appendMissing(QStringList& list, const QStringList& additions) {
    for (const QString& path : additions) {
        if (!list.contains(path, Qt::CaseSensitive)) list << path;
    }
}

// A variable that is set but empty counts as unset.
QString configuredHelperLogDirectory() {
    const QString configured = qEnvironmentVariable(Logger::kHelperLogDirectoryEnvironmentVariable);
    return configured.isEmpty() ? QString::fromLatin1(CoreLogger::kDefaultHelperLogDirectory) : configured;
}

}  // namespace

void Logger::initialize(bool isHelper) {
    LoggerState& current = state();
    {
        QMutexLocker locker(&current.mutex);
        // Recorded once, so a later initialisation from another thread does not move the label.
        // Without an application object the calling thread is taken as the main one.
        if (mainThread.load() == nullptr) {
            QCoreApplication* application = QCoreApplication::instance();
            QThread* thread = application != nullptr ? application->thread() : nullptr;
            mainThread.store(thread != nullptr ? thread : QThread::currentThread());
        }
        // The type and the directory are set before the file is named, since both are part of its
        // path.
        current.processType = isHelper ? QStringLiteral("helper") : QStringLiteral("main");
        QString directory = isHelper ? getHelperLogDirectory() : getMainLogDirectory();
        if (directory.isEmpty()) directory = getFallbackLogDirectory();
        current.logDirectory = directory;
        if (directory.isEmpty()) {
            QMessageLogger().debug() << "No log directory that is safe to write; logging to a file is off";
            return;
        }
        QDir(directory).mkpath(QStringLiteral("."));

        if (current.logFile.isOpen()) current.logFile.close();  // a second initialisation starts a new file
        current.logFile.setFileName(newLogFilePath(current));
        if (!openLogFile(current.logFile)) {
            QMessageLogger().debug() << "Failed to open log file:" << current.logFile.fileName();
            return;
        }
        // Written once per initialisation; a file opened by rotation starts directly with log
        // lines.
        writeRaw(current.logFile,
                 QStringLiteral("\n\n=== NEW SESSION: ") + now("yyyy-MM-dd hh:mm:ss") + QStringLiteral(" ===\n") +
                     QStringLiteral("Application Version: ") + QCoreApplication::applicationVersion() +
                     QStringLiteral("\n") + QStringLiteral("Process Type: ") + current.processType +
                     QStringLiteral("\n") + QStringLiteral("Process ID: ") +
                     QString::number(QCoreApplication::applicationPid()) + QStringLiteral("\n") +
                     QStringLiteral("OS: ") + QSysInfo::prettyProductName() + QStringLiteral(" (") +
                     QSysInfo::kernelVersion() + QStringLiteral(")\n") + QStringLiteral("CPU Architecture: ") +
                     QSysInfo::currentCpuArchitecture() + QStringLiteral("\n\n"));
        // The echo starts switched on and is decided here only after the file has opened. If a
        // first initialisation returns early, messages therefore still show in Qt's output.
        debugEcho.store(qEnvironmentVariable("QUILLMERE_DEBUG", QStringLiteral("0")) == QLatin1String("1"));
    }
    // Outside the block above, because write takes the same mutex and would deadlock if the locker
    // still held it.
    write(Info, QStringLiteral("Logging system initialized"), QString::fromLatin1(kInitializedSourceFile),
          kInitializedSourceLine);
}

void Logger::debug(const QString& message, const QString& sourceFile, int line) {
    write(Debug, message, sourceFile, line);
}
void Logger::info(const QString& message, const QString& sourceFile, int line) {
    write(Info, message, sourceFile, line);
}
void Logger::warning(const QString& message, const QString& sourceFile, int line) {
    write(Warning, message, sourceFile, line);
}
void Logger::error(const QString& message, const QString& sourceFile, int line) {
    write(Error, message, sourceFile, line);
}
void Logger::critical(const QString& message, const QString& sourceFile, int line) {
    write(Critical, message, sourceFile, line);
}

void Logger::write(int level, const QString& rawMessage, const QString& sourceFile, int line) {
    // Filtered before redaction and locking, so a suppressed message costs only one atomic read.
    if (level < minimumLevel.load()) return;
    // Callers log commands, frames and configuration text; a key or token must never reach a file or the system log.
    const QString message = LogRedaction::redactSecretsInText(rawMessage);
    LoggerState& current = state();
    QMutexLocker locker(&current.mutex);
    // Without a file the message goes out at debug level whatever its own level, with no time or
    // thread label.
    if (!current.logFile.isOpen()) {
        if (debugEcho.load()) QMessageLogger().debug() << message;
        return;
    }
    rotateIfNeeded();

    const QString time = now("yyyy-MM-dd hh:mm:ss.zzz");
    // One-pass substitution, so that a '%' in a file name or message is never taken for a placeholder.
    const QString text = sourceFile.isEmpty()
                             ? QStringLiteral("[%1] [%2] [%3] %4").arg(time, levelName(level), threadLabel(), message)
                             : QStringLiteral("[%1] [%2] [%3] [%4:%5] %6")
                                   .arg(time, levelName(level), threadLabel(), QFileInfo(sourceFile).fileName(),
                                        QString::number(line), message);
    // Asked again because rotation may have closed the file and failed to open the next. This line
    // then still reaches the echo and, if critical, the system log.
    if (current.logFile.isOpen()) writeRaw(current.logFile, text + QLatin1Char('\n'));
    echo(level, text);
    if (level >= Critical) Os::SystemLog::reportError(Os::SystemLog::Source::Program, message.toStdString());
}

// A second call does nothing, as the file is already closed. The closed file keeps its name, so
// getCurrentLogFilePath still answers.
void Logger::shutdown() {
    LoggerState& current = state();
    QMutexLocker locker(&current.mutex);
    if (!current.logFile.isOpen()) return;
    writeRaw(current.logFile,
             QStringLiteral("\n=== SESSION END: ") + now("yyyy-MM-dd hh:mm:ss") + QStringLiteral(" ===\n\n"));
    current.logFile.close();
}

// The user's own directory comes first, then the older location, then the helper's files. Each
// directory is listed newest first, but the joined list is not sorted as a whole.
QStringList Logger::getLogFiles() {
    QStringList files;
    const QString mainDirectory = getMainLogDirectory();
    appendMissing(files, filesNewestFirst(mainDirectory, QStringLiteral("*.log"), true));
    const QString genericData = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!genericData.isEmpty()) {
        const QString olderDirectory = genericData + QStringLiteral("/Quillmere/logs");
        if (olderDirectory != mainDirectory) {
            appendMissing(files, filesNewestFirst(olderDirectory, QStringLiteral("*.log"), true));
        }
    }
    appendMissing(files, getHelperLogFiles());
    return files;
}

// The first lookup may fall back to the user's folder when the helper's directory cannot be
// prepared. The last one reads the configured directory regardless, since its files may still be
// listable; when both are the same directory, appendMissing drops the repeats.
QStringList Logger::getHelperLogFiles() {
    const QString filter = QStringLiteral("quillmere_helper_*.log");
    QStringList files;
    appendMissing(files, filesNewestFirst(getHelperLogDirectory(), filter, true));
    appendMissing(files, filesNewestFirst(getFallbackLogDirectory(), filter, true));
    appendMissing(files, filesNewestFirst(configuredHelperLogDirectory(), filter, false));
    return files;
}

// work must also avoid getLogDirectory and getCurrentLogFilePath, which wait for this mutex.
// getLogFiles does not take it.
void Logger::whileNoLineIsWritten(const std::function<void()>& work) {
    LoggerState& current = state();
    QMutexLocker locker(&current.mutex);
    work();
}

QString Logger::getCurrentLogFilePath() {
    LoggerState& current = state();
    QMutexLocker locker(&current.mutex);
    return current.logFile.fileName();
}

QString Logger::getLogDirectory() {
    LoggerState& current = state();
    QMutexLocker locker(&current.mutex);
    return current.logDirectory;
}

// The new level already applies to the confirming line: at Warning (2) that Info (1) line is
// dropped, and at 5 even critical messages are.
void Logger::setLogLevel(int level) {
    minimumLevel.store(level);
    write(Info, QStringLiteral("Log level set to: %1").arg(levelName(level)), QString(), 0);
}

int Logger::getLogLevel() { return minimumLevel.load(); }

bool Logger::isMainThread() { return QThread::currentThread() == mainThread.load(); }

void Logger::runStartupHook() {}

QString Logger::getMainLogDirectory() {
    const QString dataLocation = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (dataLocation.isEmpty()) return getFallbackLogDirectory();
    return dataLocation + QStringLiteral("/logs");
}

// Not a plain lookup: it creates the directory when needed. The result can be empty, as the
// fallback can be.
QString Logger::getHelperLogDirectory() {
    QString directory = configuredHelperLogDirectory();
    // Same mode and group as the helper gives it, whichever program creates it first.
    if (CoreLogger::createDirectories(directory.toStdString())) return directory;
    return getFallbackLogDirectory();
}

// The user's runtime folder, never a shared temporary one: there the first user to make the folder owns it, and
// it outlives the program and its removal. As root, a caller's runtime folder (sudo -E) is another user's.
QString Logger::getFallbackLogDirectory() {
    if (Os::ProcessIdentity::runsAsRoot()) return {};
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat folder {};
    // Any permission for group or others rules the folder out: mode 0700 leaves 0 under this mask,
    // while 0750 leaves 050 and is refused.
    constexpr mode_t kGroupAndOthers = 077;
    // lstat does not follow links, so a symbolic link fails the directory test even when it points
    // to a directory. It has to succeed before the fields of folder are read.
    if (!runtime.startsWith(QLatin1Char('/')) || ::lstat(QFile::encodeName(runtime).constData(), &folder) != 0 ||
        !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() || (folder.st_mode & kGroupAndOthers) != 0)
        return {};
    return runtime + QStringLiteral("/Quillmere/logs");
}

// The caller holds the mutex and has closed the file, since a QFile must not be renamed to a new
// target while open. Pruning runs before the next file exists, so up to 29 older files and the new
// one remain.
void Logger::rotateLogFile() {
    LoggerState& current = state();
    LogFileRotation::removeOldLogFiles(current.logDirectory.toStdString(), current.processType.toStdString());
    ++sequenceNumber;
    current.logFile.setFileName(newLogFilePath(current));
}

// Checked before a line is written, so a file may pass the limit by its last line: at 10485700
// bytes it still takes a 200-byte line, and the next write starts a new file.
void Logger::rotateIfNeeded() {
    LoggerState& current = state();
    if (!LogFileRotation::needsRotation(static_cast<std::uint64_t>(current.logFile.size()))) return;
    current.logFile.close();
    rotateLogFile();
    if (!openLogFile(current.logFile)) QMessageLogger().debug() << "Failed to reopen log file after rotation";
}

// Numbers outside the enum are accepted, as setLogLevel and write take a plain int: 7 reads
// UNKNOWN.
QString Logger::levelName(int level) {
    switch (level) {
        case Debug:
            return QStringLiteral("DEBUG");
        case Info:
            return QStringLiteral("INFO");
        case Warning:
            return QStringLiteral("WARNING");
        case Error:
            return QStringLiteral("ERROR");
        case Critical:
            return QStringLiteral("CRITICAL");
        default:
            return QStringLiteral("UNKNOWN");
    }
}
