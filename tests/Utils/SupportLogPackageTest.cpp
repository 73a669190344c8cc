/*
 * Builds real support packages from a filled data folder and reads them back with unzip, to pin
 * what they contain, what is redacted and where they are written. SetUp plants keys, tokens, logs
 * and program files; package() runs the packaging and returns the archive's path, which the tests
 * list or search. The later tests cover cleaning up old packages and the failures, which must
 * leave no package folder behind. Some tests change state of the whole process, such as PATH, the
 * umask or a property of qApp. Others need root or work through a forked child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <utility>
#include <vector>

#include "IsolatedAppEnvironment.h"
#include "SampleSecrets.h"
#include "Utils/Logger.h"
#include "Utils/SupportLogPackage.h"
#include "support/NetworkNamespaceFixture.h"
#include "support/Nobody.h"
#include "support/QtMessageRecord.h"

namespace {

const QString kPresharedKey = QStringLiteral("FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");
// Has no key form, so only the names of the files that hold it can keep it out of the package.
const QString kKeyFileContent = QStringLiteral("key file material");
// Not shaped like a WireGuard key: a redaction that looked only for such values would let it
// through.
const QString kShortConfValue = QStringLiteral("not-base64-but-still-secret");

using ProgressReports = std::vector<std::pair<int, QString>>;

// Stands in for the main application object, of which the report needs only one method that can be
// called by name.
class RuntimeConfigSource : public QObject {
    Q_OBJECT
public:
    // Q_INVOKABLE puts the method into the meta-object, so it can be found through a plain QObject
    // pointer.
    Q_INVOKABLE QString exportRuntimeConfig() const {
        return QStringLiteral("===== WireGuard Runtime Configuration Export =====\nOperation mode: server\n");
    }
};

// Sets access and modification time in whole seconds. It uses utimes because the tests date
// folders, which QFile cannot open.
void setModificationTime(const QString& path, const QDateTime& time) {
    const timeval times[2] = {{static_cast<time_t>(time.toSecsSinceEpoch()), 0},
                              {static_cast<time_t>(time.toSecsSinceEpoch()), 0}};
    ASSERT_EQ(::utimes(path.toLocal8Bit().constData(), times), 0);
}

class SupportLogPackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment member is constructed before SetUp runs, so this location is looked up
        // after the isolation is in place.
        appData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        writeFile(appData + "/users/u1/keys/vpn_private_key_s1.key", kKeyFileContent);
        // A second key file directly in the data folder: leaving out the users' keys folders alone
        // would not be enough.
        writeFile(appData + "/vpn_private_key_legacy.key", kKeyFileContent);
        writeFile(appData + "/users/u1/serverconfigs/t1/config.conf",
                  "[Interface]\nPrivateKey = " + SampleSecretTexts::kBase64Key +
                      "\nAddress = 100.100.0.1/16\n\n[Peer]\nPresharedKey = " + kPresharedKey +
                      "\nAllowedIPs = 100.100.0.2/32\n");
        // The upper-case name checks that a configuration file is recognised, and its key
        // redacted, whatever the case of its name.
        writeFile(appData + "/users/u1/clientconfigs/t2/CONFIG.CONF",
                  "[Interface]\nPrivateKey = " + kShortConfValue + "\n");
        writeFile(appData + "/session.json", "{\"access_token\": \"" + SampleSecretTexts::kUserWebToken + "\"}");
        writeFile(appData + "/device_uuid.txt", "uuid-1");
        // Logs in three places are treated differently: this one and the one below nested/logs are
        // left out, while the one in the logs folder goes to the top level of the archive.
        writeFile(appData + "/debug.log", "a log of the data folder");
        writeFile(appData + "/logs/quillmere_main_old.log", "an old log");
        writeFile(appData + "/nested/logs/inner.txt", "below a logs folder");
        // The helper's log lies outside the data folder and holds a key, so logs need redacting
        // too and not just configuration files.
        writeFile(environment.root() + "/helper-logs/quillmere_helper_1.log",
                  "PrivateKey = " + SampleSecretTexts::kBase64Key + "\n");
        // The per-user install shares the data folder; none of it is the person's data.
        for (const char* installed :
             {"current/Quillmere", "current/QuillmereHelper", "current/quillmere-wireguard-go", "Update",
              "packages/quillmere-2.0.0.zip", "next/current/Quillmere", "previous/current/Quillmere"})
            writeFile(appData + "/" + installed, "program image");

        QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
        settings.setValue("authToken", SampleSecretTexts::kUserWebToken);
        // A name inside a group, with a capital letter, must still be recognised as a secret.
        settings.setValue("Account/Password", "hunter2");
        settings.setValue("deviceMode", "server");
        settings.setValue("private_key", "plain-value");
        settings.setValue("activeTunnelId", "t1");
    }

    // Creates missing parent folders first. It returns void because ASSERT_TRUE needs that, and a
    // failed open ends only this helper, not the calling test.
    static void writeFile(const QString& path, const QString& content) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content.toUtf8());
    }

    // Makes a package and returns the path that the call fills in. A failure is recorded with
    // EXPECT, since ASSERT cannot be used in a function that returns a value, so the caller goes
    // on with whatever path it got.
    QString package(bool includeSystemInfo, ProgressReports* reports = nullptr,
                    Logger::PackageDestination destination = Logger::LogReports) {
        QString path;
        // Copies the pointer, not the list, so the reports land in the caller's list; with a null
        // pointer they are dropped.
        const auto record = [reports](int percent, const QString& text) {
            if (reports) reports->emplace_back(percent, text);
        };
        EXPECT_TRUE(Logger::packageLogsForSupport(path, includeSystemInfo, record, includeSystemInfo, destination,
                                                  Logger::runtimeConfigReport()));
        return path;
    }

    // unzip -Z1 prints one name per line. Sorting makes the comparison independent of the order in
    // the archive, and skipping empty parts drops what follows the last newline.
    static QStringList entries(const QString& archive) {
        QStringList names = runForTest({"unzip", "-Z1", archive}).split('\n', Qt::SkipEmptyParts);
        names.sort();
        return names;
    }

    IsolatedAppEnvironment environment;
    QString appData;
};

TEST_F(SupportLogPackageTest, PackageHoldsLogsAndDataWithoutKeysLogsOrSecrets) {
    const QString archive = package(false);

    // The hex digits and the time cannot be known beforehand, so only their form is checked.
    const QRegularExpression name("^quillmere_logs_pc_[0-9a-f]{7}_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.zip$");
    EXPECT_TRUE(name.match(QFileInfo(archive).fileName()).hasMatch()) << archive.toStdString();
    // Going up twice, from file to folder and from folder to root, shows that the package has a
    // folder of its own directly below the root.
    EXPECT_EQ(QFileInfo(QFileInfo(archive).absolutePath()).absolutePath(),
              QFileInfo(SupportLogPackage::logReportsDirectory()).canonicalFilePath());

    // The list is complete, so any extra entry fails: key files, left-out logs and the installed
    // program must all be missing. The folder nested/ is listed although its only content is left
    // out, while the users' keys folder does not appear at all.
    QStringList expected{QFileInfo(Logger::getCurrentLogFilePath()).fileName(),
                         "quillmere_helper_1.log",
                         "quillmere_main_old.log",
                         "app_data/",
                         "app_data/QSettings.txt",
                         "app_data/wireguard_runtime_config.txt",
                         "app_data/device_uuid.txt",
                         "app_data/session.json",
                         "app_data/nested/",
                         "app_data/users/",
                         "app_data/users/u1/",
                         "app_data/users/u1/clientconfigs/",
                         "app_data/users/u1/clientconfigs/t2/",
                         "app_data/users/u1/clientconfigs/t2/CONFIG.CONF",
                         "app_data/users/u1/serverconfigs/",
                         "app_data/users/u1/serverconfigs/t1/",
                         "app_data/users/u1/serverconfigs/t1/config.conf"};
    expected.sort();
    EXPECT_EQ(entries(archive), expected);

    // unzip -p prints the contents of all entries one after another, so one search covers the
    // whole package.
    const QString packed = runForTest({"unzip", "-p", archive});
    for (const QString& secret : {SampleSecretTexts::kBase64Key, kPresharedKey, SampleSecretTexts::kUserWebToken,
                                  kKeyFileContent, kShortConfValue, QStringLiteral("hunter2")}) {
        EXPECT_FALSE(packed.contains(secret)) << secret.toStdString();
    }
    // Shows that the line survives with only its value replaced. Without this, the secrets could
    // be missing just because the files were.
    EXPECT_TRUE(packed.contains("PrivateKey = (redacted)"));
    EXPECT_TRUE(packed.contains("uuid-1"));
}

TEST_F(SupportLogPackageTest, SettingsDumpHidesSecretNamedKeys) {
    const QString archive = package(false);
    // Compares the whole entry, so an additional setting or a different order fails too. The
    // ordinary values must stay readable for support.
    EXPECT_EQ(runForTest({"unzip", "-p", archive, "app_data/QSettings.txt"}),
              "===== QSettings (Application Settings) =====\n\n"
              "Account/Password = [REDACTED]\n"
              "activeTunnelId = t1\n"
              "authToken = [REDACTED]\n"
              "deviceMode = server\n"
              "private_key = plain-value\n");
}

TEST_F(SupportLogPackageTest, RuntimeConfigurationComesFromMainAppWhenThereIsOne) {
    RuntimeConfigSource mainApp;
    // A valid object without the export method, which must give an error text and not the settings
    // fallback.
    QObject withoutExport;
    struct RuntimeCase {
        const char* name;
        QObject* mainAppInstance;
        QString expected;
    };
    // With no instance the report falls back to the settings, so t1 and server are the values
    // stored in SetUp.
    const RuntimeCase cases[] = {
        {"no MainApp", nullptr,
         "===== WireGuard Runtime Configuration Export =====\nMainApp instance not available.\n"
         "Cannot retrieve runtime configuration without MainApp instance.\n\n[QSettings Fallback]\n"
         "Active Tunnel ID: t1\nDevice Mode: server\nOperation Mode: server\n"},
        {"MainApp exports", &mainApp, mainApp.exportRuntimeConfig()},
        {"MainApp without export", &withoutExport,
         "Failed to export runtime configuration from MainApp.\nMethod invocation success: false\n"
         "Result empty: true\nThe exportRuntimeConfig method may not be available or failed to execute.\n"},
    };
    for (const RuntimeCase& runtimeCase : cases) {
        SCOPED_TRACE(runtimeCase.name);
        // Set before package(), which asks for the runtime report on each call and so sees the
        // instance of the current case.
        qApp->setProperty("mainAppInstance", QVariant::fromValue(runtimeCase.mainAppInstance));
        const QString archive = package(false);
        EXPECT_EQ(runForTest({"unzip", "-p", archive, "app_data/wireguard_runtime_config.txt"}), runtimeCase.expected);
    }
    // qApp outlives this test but mainApp does not: a property left in place would point to a
    // destroyed object.
    qApp->setProperty("mainAppInstance", QVariant());
}

TEST_F(SupportLogPackageTest, ProgressWithoutSystemInformation) {
    ProgressReports reports;
    package(false, &reports);
    // Four steps of 25 percent each. Compressing already reaches 100, so the success message
    // repeats it.
    const ProgressReports expected{{0, "Preparing…"},
                                   {25, "Collecting existing log files..."},
                                   {50, "Collecting application data and configuration files..."},
                                   {75, "Preparing log package..."},
                                   {100, "Compressing logs…"},
                                   {100, "Logs saved successfully!"}};
    EXPECT_EQ(reports, expected);
}

// Started by a desktop whose PATH lacks the sbin folders, the program still finds the system's tools.
TEST_F(SupportLogPackageTest, SystemInformationAddsLinuxDiagnostics) {
    environment.setEnvironment("PATH", "/usr/bin:/bin");
    ProgressReports reports;
    // Must exist before the package is made, because the last check searches the messages written
    // meanwhile for failed diagnostics commands.
    const QuillmereTest::QtMessageRecord qtOutput;
    const QString archive = package(true, &reports);

    // Twelve steps, with the percentage rounded down: the second is 100 * 2 / 12 = 16 and the
    // eleventh 1100 / 12 = 91.
    const ProgressReports expected{{0, "Preparing…"},
                                   {8, "Collecting existing log files..."},
                                   {16, "Collecting application data and configuration files..."},
                                   {25, "Gathering system information..."},
                                   {33, "Collecting Linux network configuration..."},
                                   {41, "Collecting Linux driver information..."},
                                   {50, "Collecting Linux firewall configuration..."},
                                   {58, "Collecting Linux network information..."},
                                   {66, "Collecting Linux process information..."},
                                   {75, "Collecting Linux system information..."},
                                   {83, "Preparing log package..."},
                                   {91, "Compressing logs…"},
                                   {100, "Logs saved successfully!"}};
    EXPECT_EQ(reports, expected);

    const QStringList names = entries(archive);
    for (const char* report : {"system_info.json", "firewall.txt", "network.txt", "process.txt", "system.txt"}) {
        EXPECT_TRUE(names.contains(report)) << report;
    }
    // Text that is not valid JSON gives an empty object, so the checks below fail instead of
    // crashing.
    const QJsonObject info =
        QJsonDocument::fromJson(runForTest({"unzip", "-p", archive, "system_info.json"}).toUtf8()).object();
    EXPECT_EQ(info["applicationName"].toString(), "Quillmere");
    EXPECT_EQ(info["applicationVersion"].toString(), "1.2.3");
    EXPECT_FALSE(info["osVersion"].toString().isEmpty());
    const QString networkConfig = info["platformDetails"].toObject()["networkConfig"].toString();
    // The loopback line proves that the configuration was collected. Only then does the missing
    // hardware address after link/ether, checked next, mean that it was masked.
    EXPECT_TRUE(networkConfig.contains("link/loopback"));
    EXPECT_FALSE(QRegularExpression("link/ether [0-9a-f]").match(networkConfig).hasMatch());

    const QString network = runForTest({"unzip", "-p", archive, "network.txt"});
    EXPECT_TRUE(network.startsWith("===== ip -d addr =====\nCommand: ip -d addr\n")) << network.left(200).toStdString();
    // Only the titles are checked, since the output below them depends on the machine.
    for (const char* title :
         {"===== ip route =====", "===== ss -anu =====", "===== sysctl net.ipv4.ip_local_reserved_ports ====="}) {
        EXPECT_TRUE(network.contains(title)) << title;
    }
    EXPECT_TRUE(network.contains("Exit code: 0\n\n"));
    // Ends before the value, which differs between hosts, but still shows that the command was
    // found and printed its setting.
    EXPECT_TRUE(
        network.contains("===== sysctl net.ipv4.ip_forward =====\nCommand: sysctl net.ipv4.ip_forward\n"
                         "net.ipv4.ip_forward = "))
        << network.toStdString();
    // Root reads the rules; a user's package holds the helper's, from its logs, and says how root sees the rest.
    const QString firewall = runForTest({"unzip", "-p", archive, "firewall.txt"});
    if (::geteuid() == 0) {
        EXPECT_TRUE(firewall.startsWith("===== nft list ruleset =====\nCommand: nft list ruleset\n"));
        EXPECT_TRUE(firewall.contains("Exit code: 0\n")) << firewall.toStdString();
    } else {
        EXPECT_TRUE(firewall.startsWith("===== Firewall and NAT rules of Quillmere's helper, from its logs =====\n"));
        EXPECT_TRUE(firewall.contains("Not shown: only root may read them")) << firewall.toStdString();
    }
    const QString system = runForTest({"unzip", "-p", archive, "system.txt"});
    EXPECT_TRUE(system.contains("===== uname -a =====\nCommand: uname -a\nLinux "));
    // The loaded modules come from /proc/modules, which every user may read where there is one.
    EXPECT_TRUE(system.contains("===== Loaded kernel modules =====\nFile: /proc/modules\n")) << system.toStdString();
    EXPECT_FALSE(info["platformDetails"].toObject()["drivers"].toString().isEmpty());
    // Every part holds what this user may read: none is a failed command.
    EXPECT_TRUE(qtOutput.texts().filter("Diagnostics command").isEmpty()) << qtOutput.texts().join('\n').toStdString();
}

// The package goes to support under the words "No personal files are included": another user's process is there by
// name, id and user, never with its arguments or environment (a service's token on its command line).
TEST_F(SupportLogPackageTest, AnotherUsersProcessIsListedByNameWithoutItsArgumentsOrEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
    // The process id makes both secrets specific to this run, so a match can only come from the
    // child started here.
    const std::string argumentSecret = "argument-secret-" + std::to_string(::getpid());
    const std::string environmentSecret = "environment-secret-" + std::to_string(::getpid());
    const std::string environmentEntry = "QUILLMERE_TEST_SERVICE_TOKEN=" + environmentSecret;
    const pid_t other = ::fork();
    if (other == 0) {
        // A group of its own, ended whole: the shell's sleep would otherwise outlive it, holding the test's output.
        ::setpgid(0, 0);
        // Replaces the child's whole environment with the one secret entry.
        char* const environment[] = {const_cast<char*>(environmentEntry.c_str()), nullptr};
        // The user changes before the shell starts, so the process belongs to nobody. The trailing
        // colon gives the shell a command after sleep, so it stays as sh with the secret among its
        // arguments and is not replaced by sleep. If either step fails, the child exits with 127.
        if (QuillmereTest::becomeNobody())
            ::execle("/bin/sh", "sh", "-c", "sleep 600; :", "sh", "--analytics-tokens", argumentSecret.c_str(),
                     static_cast<char*>(nullptr), environment);
        ::_exit(127);
    }
    ASSERT_GT(other, 0);
    ::setpgid(other, other);
    // Ends the child on every way out of the test, a failed assertion included. The negative id
    // signals the whole group, which is why parent and child both set it: either may run first.
    // waitpid then collects the ended child.
    struct Ending {
        pid_t pid;
        ~Ending() {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ending{other};
    const QString commandLine = QStringLiteral("/proc/%1/cmdline").arg(other);
    // Until the shell has been started, the child still shows the test program's command line.
    // Packaging before that would let the checks below pass without a secret to find.
    ASSERT_TRUE(QuillmereTest::waitUntil(
        [&] {
            return runForTest({"cat", commandLine}).contains(QString::fromStdString(argumentSecret));
        },
        std::chrono::seconds(10)));

    const QString archive = package(true);
    const QString everything = runForTest({"unzip", "-p", archive});
    EXPECT_FALSE(everything.contains(QString::fromStdString(argumentSecret)));
    EXPECT_FALSE(everything.contains(QString::fromStdString(environmentSecret)));
    const QString processes = runForTest({"unzip", "-p", archive, "process.txt"});
    // Expects the id, then the user, then sh at the very end of the line, so arguments printed
    // after the name would break the match.
    const QRegularExpression listed(QStringLiteral("\\n *%1 .* nobody .* sh\\n").arg(other));
    EXPECT_TRUE(listed.match(processes).hasMatch()) << processes.toStdString();
}

TEST_F(SupportLogPackageTest, OldReportFoldersAreRemovedButNothingOutsideTheRoot) {
    const QString root = SupportLogPackage::logReportsDirectory();
    const QString outside = environment.root() + "/outside";
    writeFile(root + "/oldpkg/quillmere_logs_old.zip", "old");
    writeFile(root + "/newpkg/quillmere_logs_new.zip", "new");
    writeFile(outside + "/precious.txt", "precious");
    // A link in the root to a folder outside it. As the target is dated old too, a cleanup that
    // followed links would delete precious.txt.
    ASSERT_TRUE(QFile::link(outside, root + "/linked"));
    const QDateTime twoDaysAgo = QDateTime::currentDateTime().addDays(-2);
    // Dated after the files are written, because creating a file in a folder renews the folder's
    // modification time.
    setModificationTime(root + "/oldpkg", twoDaysAgo);
    setModificationTime(outside, twoDaysAgo);

    package(false);

    // Making a new package is what triggers the cleanup; the folder from two days ago goes and the
    // fresh one stays.
    EXPECT_FALSE(QFileInfo::exists(root + "/oldpkg"));
    EXPECT_TRUE(QFileInfo::exists(root + "/newpkg/quillmere_logs_new.zip"));
    EXPECT_TRUE(QFileInfo::exists(outside + "/precious.txt"));
    EXPECT_TRUE(QFileInfo(root + "/linked").isSymLink());
}

TEST_F(SupportLogPackageTest, RemovingATemporaryPackageTouchesOnlyItsOwnFolder) {
    const QString archive = package(false);
    const QString desktopFile = environment.root() + "/home/Desktop/quillmere_logs_pc.zip";
    writeFile(desktopFile, "zip");
    // Below the root but one folder too deep: a package lies in a folder directly under the root.
    const QString nested = SupportLogPackage::logReportsDirectory() + "/abc/inner/quillmere_logs_pc.zip";
    writeFile(nested, "zip");

    // An empty path, a file elsewhere, a file too deep and a path that climbs out with two dots
    // must all be ignored, although two of them have the name of a package.
    for (const QString& untouched : {QString(), desktopFile, nested, environment.root() + "/../x.zip"}) {
        Logger::removeTemporaryLogPackage(untouched);
    }
    EXPECT_TRUE(QFileInfo::exists(desktopFile));
    EXPECT_TRUE(QFileInfo::exists(nested));

    Logger::removeTemporaryLogPackage(archive);
    // The package's whole folder goes, not just the archive.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(archive).absolutePath()));
    EXPECT_EQ(environment.countInLog("Removed temporary log package " + archive), 1);
    Logger::removeTemporaryLogPackage(archive);
    // Still one record, so neither the second removal nor the ignored paths above wrote anything.
    EXPECT_EQ(environment.countInLog("temporary log package"), 1);
}

TEST_F(SupportLogPackageTest, DesktopDestinationWritesToTheDesktopFolder) {
    // Qt names the desktop location whether or not the folder exists, so the test creates it.
    QDir().mkpath(environment.root() + "/home/Desktop");
    const QString archive = package(false, nullptr, Logger::Desktop);
    // On the desktop the archive lies directly in the folder, without the folder of its own it
    // gets below the reports root.
    EXPECT_EQ(QFileInfo(archive).absolutePath(), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    EXPECT_TRUE(QFileInfo::exists(archive));
}

TEST_F(SupportLogPackageTest, MissingArchiverFailsWithoutStderrPartAndLeavesNoFolder) {
    const QString emptyBin = environment.root() + "/empty-bin";
    QDir().mkpath(emptyBin);
    // An empty folder is the whole PATH, so no archiver can be found.
    environment.setEnvironment("PATH", emptyBin.toUtf8());
    // A value that is not empty makes it visible that this failure clears the path. The refusals
    // tested further down leave it as it was.
    QString path = QStringLiteral("previous");

    EXPECT_FALSE(Logger::packageLogsForSupport(path, false, {}, false, Logger::LogReports, QString()));

    EXPECT_TRUE(path.isEmpty());
    EXPECT_EQ(environment.countInLog("[ERROR]"), 1);
    EXPECT_EQ(environment.countInLog("Failed to create log package: "), 1);
    // The archiver never ran, so there is no error output and the message must not carry an empty
    // part for it.
    EXPECT_EQ(environment.countInLog(" | STDERR: "), 0);
    EXPECT_TRUE(
        QDir(SupportLogPackage::logReportsDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// A log larger than the process may hold in memory: reading its copy to redact it throws (an allocation failure),
// and the package fails, says why and leaves nothing behind, while the program goes on.
TEST_F(SupportLogPackageTest, ALogTooLargeToReadFailsThePackageNotTheProgram) {
    // Sparse where it lies; its copy in the package's folder is written whole.
    constexpr qint64 kHugeLogBytes = qint64(2) << 30;
    const QString huge = environment.root() + "/helper-logs/quillmere_helper_2.log";
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kHugeLogBytes));
    }
    // In a process of its own, whose address space is bounded: the allocation fails whatever the machine's overcommit,
    // and a package that ends the program ends only that process.
    const pid_t child = ::fork();
    // The child leaves through _exit, which runs neither destructors nor gtest's own ending, so
    // the environment stays intact for the parent. Exit code 250 means that the memory limit could
    // not be set up.
    if (child == 0) {
        QFile status("/proc/self/status");
        if (!status.open(QIODevice::ReadOnly)) ::_exit(250);
        const QRegularExpression size("VmSize:\\s+(\\d+) kB");
        // RLIMIT_AS covers the whole address space, so the limit is built on what is already
        // mapped: the used bytes plus 1 GiB, half of the log's 2 GiB. If the line is not found,
        // the captured text is empty, the result is 0 and the child gives up.
        const qulonglong usedBytes = size.match(QString::fromLatin1(status.readAll())).captured(1).toULongLong() * 1024;
        // getrlimit fills in the hard limit as well, which is passed back unchanged; only the soft
        // one is replaced.
        rlimit bounded{};
        if (usedBytes == 0 || ::getrlimit(RLIMIT_AS, &bounded) != 0) ::_exit(250);
        // Room for the redacting threads, not for the log.
        bounded.rlim_cur = usedBytes + kHugeLogBytes / 2;
        if (::setrlimit(RLIMIT_AS, &bounded) != 0) ::_exit(250);
        QString path = QStringLiteral("previous");
        const bool built = Logger::packageLogsForSupport(path, false, {}, false, Logger::LogReports, QString());
        ::_exit(built ? 1 : path == QStringLiteral("previous") ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Removed before the assertions, since a failed one leaves the test at once.
    QFile::remove(huge);
    // An allocation failure that nobody catches would abort the child, which shows here as a
    // signal and not as an exit code.
    ASSERT_FALSE(WIFSIGNALED(status)) << "the package ended the program: signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the package was made; 2: its path was changed";
    // The record was written by the child; the parent finds it because both use the same log file.
    EXPECT_EQ(environment.countInLog("Failed to create log package: a file with keys or tokens could not be redacted "
                                     "or left out"),
              1);
    EXPECT_TRUE(
        QDir(SupportLogPackage::logReportsDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// Another user who may write to the root, or to the folder that holds it, could swap the package's folder.
TEST_F(SupportLogPackageTest, ReportsRootOpenToOtherUsersIsRefused) {
    const QString root = SupportLogPackage::logReportsDirectory();
    QDir().mkpath(root);
    // Each folder is opened to others on its own, with the other one unchanged, so both checks are
    // proven separately.
    for (const QString& folder : {root, QFileInfo(root).absolutePath()}) {
        SCOPED_TRACE(folder.toStdString());
        const QFile::Permissions before = QFile::permissions(folder);
        // Creating or renaming entries in a folder takes the search permission as well as the
        // write permission.
        QFile::setPermissions(folder, before | QFileDevice::WriteOther | QFileDevice::ExeOther);
        QString path = QStringLiteral("previous");

        EXPECT_FALSE(Logger::packageLogsForSupport(path, false, {}, false, Logger::LogReports, QString()));

        // The refusal comes before any folder is made, so the caller's path is untouched and the
        // root stays empty.
        EXPECT_EQ(path, QStringLiteral("previous"));
        EXPECT_TRUE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        QFile::setPermissions(folder, before);
    }
    // Both refusals name the root, even when it is the folder above that is open, so the same
    // message is counted twice.
    EXPECT_EQ(environment.countInLog("Failed to create log package: no temporary directory for it (" + root +
                                     " is open to other users)"),
              2);
}

// Whoever used the shared temporary folder first owns it: another user's folder there, or this user's loose
// umask, never keeps this user from making a package, and the package lies where only this user reaches it.
TEST_F(SupportLogPackageTest, AnotherUsersTemporaryFolderOrALooseUmaskDoesNotBlockThePackage) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    // The usual id of nobody on Linux; any user other than the one running the test would do.
    constexpr uid_t kNobody = 65534;
    const QString shared = QDir::tempPath() + "/Quillmere/log-reports";
    QDir().mkpath(shared);
    // The folder and the one above it both change owner, as if that user had created them first.
    for (const QString& folder : {shared, QFileInfo(shared).absolutePath()})
        ASSERT_EQ(::chown(folder.toLocal8Bit().constData(), kNobody, kNobody), 0);

    // Leaves the group's write permission on new folders, so a program that relied on the umask
    // would create them too open. The umask belongs to the whole process and is put back right
    // after packaging.
    const mode_t umaskBefore = ::umask(0002);
    const QString archive = package(false);
    ::umask(umaskBefore);

    ASSERT_TRUE(QFileInfo::exists(archive)) << archive.toStdString();
    // The package must not have gone to the other user's folder, even though root could write
    // there.
    EXPECT_TRUE(QDir(shared).isEmpty());
    // The permissions of group and others; the owner's are left out, as they are needed to use the
    // folder.
    constexpr QFileDevice::Permissions kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::WriteOther | QFileDevice::ExeOther;
    const QString root = SupportLogPackage::logReportsDirectory();
    // Checks the folder above the root too, since write access there would be enough to swap the
    // root.
    for (const QString& folder : {root, QFileInfo(root).absolutePath()})
        EXPECT_EQ(QFile::permissions(folder) & kOthers, QFileDevice::Permissions()) << folder.toStdString();
}

}  // namespace

#include "SupportLogPackageTest.moc"
