#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

// The program's process-wide logger: static operations over one state record. Each message becomes one
// line in the run's file in the user's log directory; critical messages also reach the system log.
class Logger : public QObject {
    Q_OBJECT

public:
    enum LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };
    Q_ENUM(LogLevel)

    // Tests and packaging may point the program at another helper log directory.
    static constexpr const char* kHelperLogDirectoryEnvironmentVariable = "QUILLMERE_HELPER_LOG_DIR";

    static void initialize(bool isHelper);
    static void debug(const QString& message, const QString& sourceFile, int line);
    static void info(const QString& message, const QString& sourceFile, int line);
    static void warning(const QString& message, const QString& sourceFile, int line);
    static void error(const QString& message, const QString& sourceFile, int line);
    static void critical(const QString& message, const QString& sourceFile, int line);
    static void write(int level, const QString& message, const QString& sourceFile, int line);
    static void shutdown();

    static QStringList getLogFiles();
    static QStringList getHelperLogFiles();
    // Runs work with the logger's lock held, so that no line is written meanwhile (the support package copies the
    // logs so). work must not log.
    static void whileNoLineIsWritten(const std::function<void()>& work);
    static QString getCurrentLogFilePath();
    static QString getLogDirectory();
    static void setLogLevel(int level);
    static int getLogLevel();
    static bool isMainThread();
    static void runStartupHook();

    static QString getMainLogDirectory();
    static QString getHelperLogDirectory();
    static QString getFallbackLogDirectory();

    // The support package (built by SupportLogPackage, linked with quillmere_foundation): where the zip file goes.
    enum PackageDestination {
        Desktop = 0,
        LogReports = 1,  // a new folder of its own inside the log-reports root
    };
    using PackageProgressCallback = std::function<void(int percent, const QString& text)>;
    // The program's state for the package, read on the GUI thread that owns it.
    static QString runtimeConfigReport();
    // Long-running: call it on a worker thread, with the report taken before.
    static bool packageLogsForSupport(QString& packagePath, bool includeSystemInfo,
                                      const PackageProgressCallback& progress, bool unused,
                                      PackageDestination destination, const QString& runtimeConfigReport);
    // Removes the package's own folder, but only when that folder lies directly in the log-reports root.
    static void removeTemporaryLogPackage(const QString& packagePath);

private:
    static void rotateLogFile();
    static void rotateIfNeeded();
    static QString levelName(int level);
};
