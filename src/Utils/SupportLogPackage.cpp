#include "Utils/SupportLogPackage.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVariant>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Os/CommandRunner.h"
#include "Os/DirectoryCreator.h"
#include "Update/PerUserInstall.h"
#include "Utils/ChunkHandOff.h"
#include "Utils/DiagnosticsReport.h"
#include "Utils/FirewallReport.h"
#include "Utils/Logger.h"
#include "Utils/PackageRedactor.h"
#include "Utils/TarStream.h"

#ifndef QUILLMERE_GIT_HASH
#define QUILLMERE_GIT_HASH "0000000"
#endif

namespace {

constexpr int kStepsWithSystemInfo = 12;
constexpr int kStepsWithoutSystemInfo = 4;
// An archiver that takes none of the stream for this long, or has not finished this long after it ended, hangs.
constexpr std::chrono::milliseconds kArchiverTimeoutMs{30000};

class ProgressReporter {
public:
    ProgressReporter(const SupportLogPackage::ProgressCallback& callback, int steps)
        : callback(callback), steps(steps) {}

    void report(const char* text) {
        const QString translated = QCoreApplication::translate("Logger", text);
        if (callback) callback(reportsMade * 100 / steps, translated);
        ++reportsMade;
    }
    void finish(const char* text) const {
        if (callback) callback(100, QCoreApplication::translate("Logger", text));
    }

private:
    const SupportLogPackage::ProgressCallback& callback;
    int steps;
    int reportsMade = 0;
};

constexpr auto kLoadedModulesFile = QLatin1String("/proc/modules");
// A kernel built without loadable modules, or a container that hides them, has no such file.
constexpr auto kLoadedModulesMissing = QLatin1String("Not available: the loaded kernel modules cannot be read here");

// Listed and copied with the logger's lock held, so that no line is written into a log while it is copied; nothing
// here may log. A later file of the same name replaces an earlier one.
void copyLogFiles(const QString& stagingPath) {
    Logger::whileNoLineIsWritten([&stagingPath] {
        for (const QString& source : Logger::getLogFiles()) {
            const QString target = stagingPath + QLatin1Char('/') + QFileInfo(source).fileName();
            QFile::remove(target);
            if (!QFile::copy(source, target))
                qWarning().noquote() << QStringLiteral("Failed to copy log file %1 to %2").arg(source, target);
        }
    });
}

// Logs are packed from the log folders already, key files never leave the machine, and the per-user install
// in the data folder's top level is the program itself, not the person's data.
void copyApplicationData(const QString& sourceRoot, const QString& source, const QString& target) {
    const QDir sourceDirectory(source);
    const QDir root(sourceRoot);
    const bool topLevel = source == sourceRoot;
    for (const QFileInfo& entry : sourceDirectory.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot |
                                                                QDir::Hidden | QDir::NoSymLinks)) {
        if (PackageRedactor::isKeyFile(root.relativeFilePath(entry.absoluteFilePath()))) continue;
        if (topLevel && PerUserInstall::isInstallEntry(entry.fileName())) continue;
        const QString entryTarget = target + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (entry.fileName() == QLatin1String("logs")) continue;
            QDir().mkpath(entryTarget);
            copyApplicationData(sourceRoot, entry.absoluteFilePath(), entryTarget);
        } else if (!entry.fileName().endsWith(QLatin1String(".log"))) {
            QFile::copy(entry.absoluteFilePath(), entryTarget);
        }
    }
}

bool isSecretSettingsKey(const QString& key) {
    static const char* const kSecretWords[] = {"password", "token", "secret", "privatekey", "presharedkey"};
    for (const char* word : kSecretWords) {
        if (key.contains(QLatin1String(word), Qt::CaseInsensitive)) return true;
    }
    return false;
}

void writeSettingsDump(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return;
    QTextStream out(&file);
    out << "===== QSettings (Application Settings) =====\n\n";
    const QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
    QStringList keys = settings.allKeys();
    keys.sort(Qt::CaseSensitive);
    for (const QString& key : keys) {
        if (isSecretSettingsKey(key)) {
            out << key << " = [REDACTED]\n";
        } else {
            out << key << " = " << settings.value(key).toString() << "\n";
        }
    }
}

void writeRuntimeConfigReport(const QString& path, const QString& report) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) file.write(report.toUtf8());
}

QString withHardwareAddressesHidden(QString networkConfig) {
    static const QRegularExpression hardwareAddress(QStringLiteral("link/ether[^\\r\\n]*"));
    return networkConfig.replace(hardwareAddress, QStringLiteral("link/ether [REDACTED]"));
}

void writeSystemInfo(const QString& stagingPath, ProgressReporter& progress) {
    QFile file(stagingPath + QStringLiteral("/system_info.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qWarning().noquote() << QStringLiteral("Unable to create system information file: %1").arg(file.errorString());
        return;
    }
    QJsonObject info;
    info.insert(QStringLiteral("applicationName"), QCoreApplication::applicationName());
    info.insert(QStringLiteral("applicationVersion"), QCoreApplication::applicationVersion());
    info.insert(QStringLiteral("os"), QSysInfo::prettyProductName());
    info.insert(QStringLiteral("osVersion"), QSysInfo::kernelVersion());
    info.insert(QStringLiteral("cpuArchitecture"), QSysInfo::currentCpuArchitecture());
    info.insert(QStringLiteral("collectionTime"), QDateTime::currentDateTime().toString(Qt::ISODate));

    QJsonObject platformDetails;
    progress.report("Collecting Linux network configuration...");
    const QString networkConfig = DiagnosticsReport::captureCommandOutput(QStringLiteral("ip"), {"-d", "addr"});
    if (!networkConfig.isEmpty()) {
        platformDetails.insert(QStringLiteral("networkConfig"), withHardwareAddressesHidden(networkConfig));
    }
    progress.report("Collecting Linux driver information...");
    QString whyNot;
    const std::optional<QString> drivers = DiagnosticsReport::readSystemFile(kLoadedModulesFile, whyNot);
    platformDetails.insert(QStringLiteral("drivers"),
                           drivers ? *drivers : QStringLiteral("%1 (%2)").arg(kLoadedModulesMissing, whyNot));
    info.insert(QStringLiteral("platformDetails"), platformDetails);
    file.write(QJsonDocument(info).toJson(QJsonDocument::Indented));
}

struct DiagnosticSection {
    const char* title;
    const char* program;
    QStringList arguments;
};

QString stagedReport(const QString& stagingPath, const char* fileName) {
    return stagingPath + QLatin1Char('/') + QLatin1String(fileName);
}

void writeDiagnostics(const QString& stagingPath, const char* fileName, const QList<DiagnosticSection>& sections) {
    for (const DiagnosticSection& section : sections) {
        DiagnosticsReport::appendCommandReport(stagedReport(stagingPath, fileName), QLatin1String(section.title),
                                               QLatin1String(section.program), section.arguments);
    }
}

void collectSystemInformation(const QString& stagingPath, ProgressReporter& progress) {
    progress.report("Gathering system information...");
    writeSystemInfo(stagingPath, progress);

    progress.report("Collecting Linux firewall configuration...");
    FirewallReport::append(stagedReport(stagingPath, "firewall.txt"), ::geteuid(), Logger::getHelperLogFiles());

    progress.report("Collecting Linux network information...");
    writeDiagnostics(stagingPath, "network.txt",
                     {{"ip -d addr", "ip", {"-d", "addr"}},
                      {"ip route", "ip", {"route"}},
                      {"ss -anu", "ss", {"-anu"}},
                      {"sysctl net.ipv4.ip_forward", "sysctl", {"net.ipv4.ip_forward"}},
                      {"sysctl net.ipv4.ip_local_reserved_ports", "sysctl", {"net.ipv4.ip_local_reserved_ports"}},
                      {"sysctl net.ipv4.ip_local_port_range", "sysctl", {"net.ipv4.ip_local_port_range"}}});

    // Every user's processes by name, id, user, memory and times: never their command lines or environment, which
    // hold other people's arguments and secrets.
    progress.report("Collecting Linux process information...");
    writeDiagnostics(stagingPath, "process.txt",
                     {{"ps -eo pid,ppid,user,rss,vsz,stat,lstart,time,comm",
                       "ps",
                       {"-eo", "pid,ppid,user:32,rss,vsz,stat,lstart,time,comm", "--sort=pid"}},
                      {"Top CPU processes", "ps", {"-eo", "pid,user,pcpu,pmem,comm", "--sort=-pcpu"}}});

    progress.report("Collecting Linux system information...");
    writeDiagnostics(stagingPath, "system.txt", {{"uname -a", "uname", {"-a"}}});
    // What lsmod shows, read where every user may (lsmod itself fails where the file is missing).
    DiagnosticsReport::appendFileReport(stagedReport(stagingPath, "system.txt"),
                                        QStringLiteral("Loaded kernel modules"), kLoadedModulesFile,
                                        kLoadedModulesMissing);
    writeDiagnostics(stagingPath, "system.txt", {{"ip -d link", "ip", {"-d", "link"}}});
}

// A root, or the folder that holds it, that another user owns or may write to could have the package folder
// swapped for a link while the archive is written.
bool isClosedToOtherUsers(const QString& path) {
    constexpr QFileDevice::Permissions kWritableByOthers = QFileDevice::WriteGroup | QFileDevice::WriteOther;
    for (const QString& folder : {path, QFileInfo(path).absolutePath()}) {
        const QFileInfo info(folder);
        const bool trustedOwner = info.ownerId() == ::geteuid() || info.ownerId() == 0;
        if (!info.isDir() || info.isSymLink() || !trustedOwner || (info.permissions() & kWritableByOthers))
            return false;
    }
    return true;
}

// Creates the root and the folder that holds it for this user alone, whatever the umask; empty when the root
// is usable, else why not. Folders that already exist are checked, never changed.
QString makePrivateRoot(const QString& root) {
    if (root.isEmpty()) return QStringLiteral("the user has no cache folder");
    constexpr mode_t kOwnerOnly = 0700;
    std::string error;
    for (const QString& folder : {QFileInfo(root).absolutePath(), root})
        if (!Os::DirectoryCreator::createPath(folder.toStdString(), kOwnerOnly, {}, error))
            return QString::fromStdString(error);
    if (!isClosedToOtherUsers(root)) return QStringLiteral("%1 is open to other users").arg(root);
    return {};
}

// One file's entry: its content goes to the archiver from where it lies, and is sent once this returns, so that
// the caller may reuse it. False when it cannot be framed or the archiver stopped taking input.
bool sendEntry(TarStream& tar, ChunkHandOff& handOff, const QString& name, const QByteArray& content,
               const QDateTime& modified) {
    std::optional<TarStream::Framing> framing = tar.frame(name, content, modified);
    if (!framing) return false;
    handOff.put(std::move(framing->header));
    handOff.lend(std::string_view(content.constData(), static_cast<std::size_t>(content.size())));
    handOff.put(std::move(framing->trailer));
    return handOff.waitUntilSent();
}

// The staged files at the top (the logs and the diagnostics reports) reach the archiver as a tar stream; the
// staged folders are named to it, and it reads them after the stream has ended.
bool addStagedFiles(const QString& stagingPath, TarStream& tar, ChunkHandOff& handOff) {
    for (const QFileInfo& staged : QDir(stagingPath).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        QFile file(staged.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly)) return false;
        if (!sendEntry(tar, handOff, staged.fileName(), file.readAll(), staged.lastModified())) return false;
    }
    return handOff.put(tar.end());
}

// Packs the redacted staging folder. Empty on success, else why it failed.
QString packInto(const QString& packagePath, const QString& stagingPath, ProgressReporter& progress) {
    std::vector<std::string> argv{"bsdtar", "-a", "-c", "-f", packagePath.toStdString(), "@-"};
    const QStringList stagedFolders = QDir(stagingPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (!stagedFolders.isEmpty()) argv.insert(argv.end(), {"-C", stagingPath.toStdString()});
    for (const QString& folder : stagedFolders) argv.push_back(folder.toStdString());

    ChunkHandOff handOff;
    Os::CommandOptions options;
    options.timeout = kArchiverTimeoutMs;
    options.inputSource = [&handOff] { return handOff.take(); };
    Os::CommandResult result;
    std::thread archiver([&] {
        result = Os::CommandRunner::run(argv, options);
        handOff.stopTaking();
    });

    TarStream tar;
    bool streamed = false;
    std::optional<QString> thrown;
    // The archiver's thread must be joined before anything leaves here: an exception past it ends the program.
    try {
        streamed = addStagedFiles(stagingPath, tar, handOff);
    } catch (const std::exception& error) {
        thrown = QString::fromLocal8Bit(error.what());
    }
    if (streamed) {
        handOff.finish();
    } else {
        handOff.abandon();
    }
    progress.report("Compressing logs…");
    archiver.join();

    // An archiver that stopped taking input has failed, and its result tells why.
    if (!result.succeeded() && !result.inputAbandoned) {
        const QString errorText = QString::fromStdString(result.error.empty() ? result.describe() : result.error);
        const QString output = QString::fromLocal8Bit(result.output);
        return errorText + (output.isEmpty() ? QString() : QStringLiteral(" | STDERR: ") + output);
    }
    if (thrown) return QStringLiteral("the package could not be made: %1").arg(*thrown);
    if (!streamed) return QStringLiteral("a log or diagnostics file could not be read or framed");
    return {};
}

}  // namespace

QString SupportLogPackage::runtimeConfigReport() {
    QString report;
    QTextStream out(&report);
    QCoreApplication* application = QCoreApplication::instance();
    QObject* mainApp = application ? application->property("mainAppInstance").value<QObject*>() : nullptr;
    if (mainApp) {
        QString exported;
        const bool invoked = QMetaObject::invokeMethod(mainApp, "exportRuntimeConfig", Qt::DirectConnection,
                                                       Q_RETURN_ARG(QString, exported));
        if (invoked && !exported.isEmpty()) return exported;
        out << "Failed to export runtime configuration from MainApp.\n"
            << "Method invocation success: " << (invoked ? "true" : "false") << "\n"
            << "Result empty: " << (exported.isEmpty() ? "true" : "false") << "\n"
            << "The exportRuntimeConfig method may not be available or failed to execute.\n";
        return report;
    }
    const QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
    const QString notAvailable = QStringLiteral("N/A");
    // The program keeps one stored mode; both lines show it.
    const QString deviceMode = settings.value(QStringLiteral("deviceMode"), notAvailable).toString();
    out << "===== WireGuard Runtime Configuration Export =====\n"
        << "MainApp instance not available.\n"
        << "Cannot retrieve runtime configuration without MainApp instance.\n\n"
        << "[QSettings Fallback]\n"
        << "Active Tunnel ID: " << settings.value(QStringLiteral("activeTunnelId"), notAvailable).toString() << "\n"
        << "Device Mode: " << deviceMode << "\n"
        << "Operation Mode: " << deviceMode << "\n";
    return report;
}

// In the user's own cache: a folder in the shared temporary folder belongs to whoever made it first, and then
// refuses every other user's package.
QString SupportLogPackage::logReportsDirectory() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/log-reports");
}

QString SupportLogPackage::temporaryPackageDirectory(const QString& packagePath) {
    if (packagePath.isEmpty()) return {};
    const QString folder = QFileInfo(QFileInfo(packagePath).absolutePath()).canonicalFilePath();
    const QString root = QFileInfo(logReportsDirectory()).canonicalFilePath();
    if (folder.isEmpty() || root.isEmpty()) return {};
    return QFileInfo(folder).absolutePath() == root ? folder : QString();
}

void SupportLogPackage::removeTemporaryLogPackage(const QString& packagePath) {
    const QString folder = temporaryPackageDirectory(packagePath);
    if (folder.isEmpty()) return;
    if (QDir(folder).removeRecursively()) {
        Logger::debug(QStringLiteral("Removed temporary log package %1").arg(packagePath), __FILE__, __LINE__);
    } else {
        Logger::warning(QStringLiteral("Could not remove temporary log package %1").arg(packagePath), __FILE__,
                        __LINE__);
    }
}

void SupportLogPackage::removeStaleReportFolders(const QDateTime& cutOff) {
    const QString root = QFileInfo(logReportsDirectory()).canonicalFilePath();
    if (root.isEmpty()) return;
    for (const QFileInfo& entry : QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (entry.lastModified() >= cutOff) continue;
        // Only folders that really sit in the root: nothing reached through a link is ever removed.
        if (QFileInfo(entry.canonicalFilePath()).absolutePath() != root) continue;
        QDir(entry.canonicalFilePath()).removeRecursively();
    }
}

bool SupportLogPackage::packageLogsForSupport(QString& packagePath, bool includeSystemInfo,
                                              const ProgressCallback& progressCallback, bool /*unused*/,
                                              PackageDestination destination, const QString& runtimeConfigReport) {
    ProgressReporter progress(progressCallback, includeSystemInfo ? kStepsWithSystemInfo : kStepsWithoutSystemInfo);
    progress.report("Preparing…");
    const QTemporaryDir staging;
    if (!staging.isValid()) return false;

    progress.report("Collecting existing log files...");
    copyLogFiles(staging.path());

    progress.report("Collecting application data and configuration files...");
    const QString appDataSource = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString appDataTarget = staging.path() + QStringLiteral("/app_data");
    if (!appDataSource.isEmpty() && QDir(appDataSource).exists() && QDir().mkpath(appDataTarget)) {
        copyApplicationData(appDataSource, appDataSource, appDataTarget);
    }
    if (QDir(appDataTarget).exists()) {
        writeSettingsDump(appDataTarget + QStringLiteral("/QSettings.txt"));
        writeRuntimeConfigReport(appDataTarget + QStringLiteral("/wireguard_runtime_config.txt"), runtimeConfigReport);
    }

    if (includeSystemInfo) collectSystemInformation(staging.path(), progress);

    progress.report("Preparing log package...");
    if (!PackageRedactor::redactFolder(staging.path())) {
        Logger::error(
            QStringLiteral("Failed to create log package: a file with keys or tokens could not be redacted or "
                           "left out"),
            __FILE__, __LINE__);
        return false;
    }
    const QDateTime now = QDateTime::currentDateTime();
    std::optional<QTemporaryDir> reportFolder;
    QString destinationFolder;
    if (destination == Logger::LogReports) {
        removeStaleReportFolders(now.addDays(-kStaleReportFolderAgeDays));
        const QString root = logReportsDirectory();
        const QString unusable = makePrivateRoot(root);
        if (!unusable.isEmpty()) {
            Logger::error(
                QStringLiteral("Failed to create log package: no temporary directory for it (%1)").arg(unusable),
                __FILE__, __LINE__);
            return false;
        }
        reportFolder.emplace(root + QStringLiteral("/XXXXXX"));
        if (!reportFolder->isValid()) {
            Logger::error(QStringLiteral("Failed to create log package: no temporary directory for it (%1)")
                              .arg(reportFolder->errorString()),
                          __FILE__, __LINE__);
            return false;
        }
        destinationFolder = reportFolder->path();
    } else {
        // Many Linux homes have no desktop folder until something puts a file there.
        destinationFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        QDir().mkpath(destinationFolder);
    }
    packagePath = destinationFolder + QStringLiteral("/quillmere_logs_%1_%2_%3.zip")
                                          .arg(QStringLiteral("pc"), QStringLiteral(QUILLMERE_GIT_HASH),
                                               now.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));

    const QString failure = packInto(packagePath, staging.path(), progress);
    if (failure.isEmpty()) {
        if (reportFolder) reportFolder->setAutoRemove(false);
        progress.finish("Logs saved successfully!");
        return true;
    }
    // An archive given up half-way is no package.
    QFile::remove(packagePath);
    Logger::error(QStringLiteral("Failed to create log package: %1").arg(failure), __FILE__, __LINE__);
    packagePath.clear();
    return false;
}
