// The updater of a per-user install with packages built by the package tool: the whole road from the update
// dialog of an installed program against our service to the new version running, the swap killed at each of its
// steps, a refused package, a new version that cannot start, and the trial of a new version: one that fails
// after the updater's watch goes back at a later start, one that starts cleanly is confirmed.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

#include "Os/ProcessIdentity.h"
#include "StallingUpdateServer.h"
#include "Update/UpdatePackageUnpack.h"
#include "Update/UpdateTrial.h"
#include "UpdateFeedLab.h"
#include "UpdatePackageLab.h"

namespace {

using Content = QMap<QString, QByteArray>;

// Every file below folder with its SHA-256.
Content contentOf(const QString& folder) {
    Content content;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        content[QDir(folder).relativeFilePath(path)] =
            QCryptographicHash::hash(UpdatePackageLab::readFile(path), QCryptographicHash::Sha256);
    }
    return content;
}

bool copyExecutable(const QString& from, const QString& to) {
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::permissions(to) | QFile::ExeOwner | QFile::ReadOwner);
}

class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab_ = new UpdateFeedLab;
        const QString error = lab_->start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        QTemporaryDir unpacked;
        UpdatePackageVerifier::detail::UnpackedPackage package;
        ASSERT_TRUE(UpdatePackageVerifier::detail::unpack(lab_->packagePath(), unpacked.path(), package, {}).isEmpty());
        newContent_ = new Content(contentOf(package.installRoot));
        // The trial program's new version with the real updater, made by the package tool.
        trialPackages_ = new QTemporaryDir;
        const auto run = UpdatePackageLab::runPackageTool(
            {"--add", QUILLMERE_TRIAL_PROGRAM_PATH, "--updater", QUILLMERE_UPDATER_PATH, "--out", trialPackage()});
        ASSERT_TRUE(run.succeeded) << run.output.toStdString();
    }
    static void TearDownTestSuite() {
        delete lab_;
        delete newContent_;
        delete trialPackages_;
    }
    static QString trialPackage() { return trialPackages_->filePath(UpdateFeedLab::kPackageName); }

    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(current()));
        ASSERT_TRUE(QDir().mkpath(install_.filePath("packages")));
        ASSERT_TRUE(copyExecutable(QUILLMERE_UPDATER_PATH, install_.filePath("Update")));
    }
    void installProgram(const QString& program) {
        QFile::remove(current() + "/Quillmere");
        ASSERT_TRUE(copyExecutable(program, current() + "/Quillmere"));
        oldContent_ = contentOf(current());
    }
    QString current() const { return install_.filePath("current"); }
    QString versionLog() const { return install_.filePath("versions.log"); }
    QStringList startedVersions() const {
        QStringList started;
        for (const QString& line : QString::fromUtf8(UpdatePackageLab::readFile(versionLog())).split('\n')) {
            if (line.startsWith("started ")) started << line.mid(8);
        }
        return started;
    }
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUILLMERE_TEST_VERSION_LOG", versionLog());
        return environment;
    }
    // Runs the installed updater on the lab's package (or another); its exit code, or -1 when a signal ended it.
    int runUpdater(const QStringList& extra = {}, const QProcessEnvironment& extraEnvironment = {},
                   const QString& source = lab_->packagePath()) {
        const QString package = install_.filePath("packages/") + UpdateFeedLab::kPackageName;
        if (!QFile::exists(package)) QFile::copy(source, package);
        // The lab package's own updater, installed by an earlier run, is a stand-in that does nothing.
        QFile::remove(install_.filePath("Update"));
        if (!copyExecutable(QUILLMERE_UPDATER_PATH, install_.filePath("Update"))) return -3;
        QProcess updater;
        QProcessEnvironment env = environment();
        for (const QString& key : extraEnvironment.keys()) env.insert(key, extraEnvironment.value(key));
        updater.setProcessEnvironment(env);
        updater.start(
            install_.filePath("Update"),
            QStringList{"--apply", package, "--version", UpdateFeedLab::kVersion, "--grace-ms", "1000"} + extra);
        if (!updater.waitForFinished(60000)) return -2;
        return updater.exitStatus() == QProcess::CrashExit ? -1 : updater.exitCode();
    }
    QStringList leftovers() const {
        return QDir(install_.path()).entryList({"next", "previous"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
    // The version on trial and its starts, "" when none is.
    QString trialRecord() const {
        return QString::fromUtf8(UpdatePackageLab::readFile(install_.filePath(UpdateTrial::kRecordName))).trimmed();
    }
    // Starts the installed program as a person does and waits for it to end.
    void startInstalledProgram(const QProcessEnvironment& extraEnvironment = {}) {
        QProcess program;
        QProcessEnvironment env = environment();
        for (const QString& key : extraEnvironment.keys()) env.insert(key, extraEnvironment.value(key));
        program.setProcessEnvironment(env);
        program.start(current() + "/Quillmere");
        EXPECT_TRUE(program.waitForFinished(60000));
    }
    bool logShows(const QString& line, int times = 1) const {
        return QString::fromUtf8(UpdatePackageLab::readFile(versionLog())).count(line + '\n') >= times;
    }

    static inline UpdateFeedLab* lab_ = nullptr;
    static inline QTemporaryDir* trialPackages_ = nullptr;
    static inline Content* newContent_ = nullptr;
    QTemporaryDir install_;
    Content oldContent_;
};

TEST_F(UpdaterTest, AnInstalledProgramUpdatedFromItsDialogRunsTheNewVersion) {
    installProgram(QUILLMERE_ROAD_PROGRAM_PATH);
    QProcess program;
    QProcessEnvironment env = environment();
    env.insert("QUILLMERE_TEST_FEED_URL", lab_->feedBase());
    env.insert("QUILLMERE_TEST_CA", lab_->certificates().caPath());
    program.setProcessEnvironment(env);
    // The terminal the program was started from, which the new version writes to as well.
    QTemporaryDir terminalFolder;
    const QString terminal = terminalFolder.filePath("terminal");
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(terminal);
    program.start(current() + "/Quillmere");
    ASSERT_TRUE(program.waitForFinished(90000));
    ASSERT_EQ(program.exitCode(), 0) << UpdatePackageLab::readFile(versionLog()).toStdString();

    ASSERT_TRUE(QTest::qWaitFor([&] { return startedVersions().size() == 2; }, 30000))
        << UpdatePackageLab::readFile(versionLog()).toStdString()
        << UpdatePackageLab::readFile(install_.filePath("updater.log")).toStdString();
    EXPECT_EQ(startedVersions(), (QStringList{"2.0.0", "2.0.1"}));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return UpdatePackageLab::readFile(terminal).contains("version 2.0.1 started\n"); }, 30000))
        << "the new version's output never reached the terminal:\n"
        << UpdatePackageLab::readFile(terminal).toStdString();
    // The dialog showed each step: available (page 2), ready (6), installing (7), with progress up to 100.
    const QString log = QString::fromUtf8(UpdatePackageLab::readFile(versionLog()));
    EXPECT_TRUE(log.contains("available 2.0.1 on page 2\npress Download\n")) << log.toStdString();
    EXPECT_TRUE(
        log.contains("progress 100\ndownloaded 2.0.1 on page 6\npress Install and Restart Quillmere\n"
                     "applying on page 7\n"))
        << log.toStdString();
    // The stand-in new version never reaches a window: it stays on trial, the old one kept for the way back.
    EXPECT_EQ(leftovers(), QStringList{"previous"});
    EXPECT_EQ(trialRecord(), "2.0.1 0");
    EXPECT_EQ(contentOf(current()), *newContent_);
}

// The feed's and the package's time-outs are far longer than the bound: only aborting lets the program end in time.
TEST_F(UpdaterTest, QuittingWhileTheFeedOrThePackageHangsEndsTheProgramAtOnceAndLeavesNoPartialDownload) {
    struct Case {
        const char* name;
        bool servesFeed;
        const char* quitAfter;  // the line of the program's log
    };
    for (const Case& c : {Case{"the feed never answers", false, "started 2.0.0"},
                          Case{"the package stalls halfway", true, "progress "}}) {
        SCOPED_TRACE(c.name);
        installProgram(QUILLMERE_ROAD_PROGRAM_PATH);
        QFile::remove(versionLog());
        StallingUpdateServer stalling(c.servesFeed ? UpdatePackageLab::readFile(lab_->feedPath()) : QByteArray(),
                                      UpdatePackageLab::readFile(lab_->packagePath()));
        ASSERT_TRUE(stalling.listen());
        QProcess program;
        QProcessEnvironment env = environment();
        env.insert("QUILLMERE_TEST_FEED_URL", stalling.base());
        program.setProcessEnvironment(env);
        program.start(current() + "/Quillmere");
        const auto log = [&] { return QString::fromUtf8(UpdatePackageLab::readFile(versionLog())); };
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return stalling.requests() == (c.servesFeed ? 2 : 1) && log().contains(c.quitAfter); }, 60000))
            << log().toStdString();
        if (c.servesFeed) {
            EXPECT_EQ(QDir(install_.filePath("packages")).entryList(QDir::Files),
                      QStringList{QString(UpdateFeedLab::kPackageName) + ".partial"});
        }
        QElapsedTimer quitting;
        quitting.start();
        program.write("quit\n");
        ASSERT_TRUE(program.waitForFinished(60000));
        EXPECT_LT(quitting.elapsed(), 10000) << log().toStdString();
        EXPECT_TRUE(log().contains("quitting")) << log().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_TRUE(QDir(install_.filePath("packages")).isEmpty());
    }
}

// The package folder belongs to the user: the updater checks the package again rather than trust the download.
TEST_F(UpdaterTest, APackageChangedAfterItsDownloadIsRefusedAndTheOldVersionKeepsRunning) {
    struct Change {
        const char* name;
        std::function<QByteArray()> package;
    };
    const Change changes[] = {
        {"damaged bytes",
         [] { return UpdatePackageLab::withProgramBitFlipped(UpdatePackageLab::readFile(lab_->packagePath())); }},
        {"a program changed inside a sound archive",
         [] {
             std::vector<ZipEntry> entries = UpdatePackageLab::readPackage(lab_->packagePath());
             for (ZipEntry& entry : entries) {
                 if (entry.name == "lib/app/Quillmere") entry.data[100] = static_cast<char>(entry.data[100] ^ 0x01);
             }
             return buildZip(entries).bytes;
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        QFile::remove(versionLog());
        installProgram(QUILLMERE_PREVIOUS_PROGRAM_PATH);
        ASSERT_TRUE(UpdatePackageLab::writeFile(install_.filePath("packages/") + UpdateFeedLab::kPackageName,
                                                change.package()));
        EXPECT_EQ(runUpdater(), 3);
        EXPECT_EQ(contentOf(current()), oldContent_);
        EXPECT_EQ(startedVersions(), QStringList{"2.0.0"});
        EXPECT_TRUE(leftovers().isEmpty());
        EXPECT_TRUE(UpdatePackageLab::readFile(install_.filePath("updater.log")).contains("Update package refused:"));
    }
}

TEST_F(UpdaterTest, ANewVersionThatCannotStartIsReplacedByTheOldOneWithItsUpdater) {
    installProgram(QUILLMERE_PREVIOUS_PROGRAM_PATH);
    QProcessEnvironment broken;
    broken.insert("QUILLMERE_TEST_BROKEN_VERSION", UpdateFeedLab::kVersion);
    EXPECT_EQ(runUpdater({}, broken), 5);
    EXPECT_EQ(contentOf(current()), oldContent_);
    EXPECT_EQ(startedVersions(), (QStringList{"2.0.1", "2.0.0"}));
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_EQ(trialRecord(), "");
    // The package's updater (a stand-in) went with its version.
    EXPECT_EQ(UpdatePackageLab::readFile(install_.filePath("Update")),
              UpdatePackageLab::readFile(QUILLMERE_UPDATER_PATH));
    EXPECT_FALSE(QFile::exists(install_.filePath(UpdateTrial::kPreviousUpdaterName)));
}

// The new version outlives the updater's watch, then fails at each start without reaching its window: the third
// start finds it still on trial and hands over to the updater, which brings the old version back.
TEST_F(UpdaterTest, ANewVersionThatFailsAfterTheWatchGoesBackAtTheNextStart) {
    installProgram(QUILLMERE_TRIAL_PROGRAM_PREVIOUS_PATH);
    QProcessEnvironment failing;
    failing.insert("QUILLMERE_TEST_FAILING_VERSION", UpdateFeedLab::kVersion);
    failing.insert("QUILLMERE_TEST_FAIL_AFTER_MS", "8000");
    ASSERT_EQ(runUpdater({}, failing, trialPackage()), 0)
        << UpdatePackageLab::readFile(install_.filePath("updater.log")).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return logShows("failed 2.0.1"); }, 30000));
    EXPECT_EQ(trialRecord(), "2.0.1 1");
    startInstalledProgram(failing);
    EXPECT_EQ(trialRecord(), "2.0.1 2");

    startInstalledProgram(failing);
    ASSERT_TRUE(QTest::qWaitFor([&] { return logShows("started 2.0.0"); }, 60000))
        << UpdatePackageLab::readFile(versionLog()).toStdString()
        << UpdatePackageLab::readFile(install_.filePath("updater.log")).toStdString();
    EXPECT_EQ(startedVersions(), (QStringList{"2.0.1", "2.0.1", "2.0.0"}));
    EXPECT_TRUE(logShows("going back from 2.0.1"));
    EXPECT_EQ(contentOf(current()), oldContent_);
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_EQ(trialRecord(), "");
}

TEST_F(UpdaterTest, ANewVersionThatStartsCleanlyRemovesWhatTheUpdateLeft) {
    installProgram(QUILLMERE_TRIAL_PROGRAM_PREVIOUS_PATH);
    // An older download, left from an earlier update.
    const QString olderPackage = install_.filePath("packages/Quillmere-1.9.0-full.zip");
    ASSERT_TRUE(UpdatePackageLab::writeFile(olderPackage, "an older package"));
    QFile older(olderPackage);
    ASSERT_TRUE(older.open(QIODevice::ReadWrite));
    older.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime);
    older.close();
    ASSERT_EQ(runUpdater({}, {}, trialPackage()), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return logShows("confirmed 2.0.1"); }, 30000))
        << UpdatePackageLab::readFile(versionLog()).toStdString();
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_EQ(trialRecord(), "");
    EXPECT_FALSE(QFile::exists(install_.filePath(UpdateTrial::kPreviousUpdaterName)));
    EXPECT_EQ(QDir(install_.filePath("packages")).entryList(QDir::Files), QStringList{UpdateFeedLab::kPackageName});
    startInstalledProgram();
    EXPECT_EQ(startedVersions(), (QStringList{"2.0.1", "2.0.1"}));
}

TEST_F(UpdaterTest, AnUpdaterKilledAtAnyStepLeavesOneCompleteVersionAndTheNextRunFinishes) {
    installProgram(QUILLMERE_PREVIOUS_PROGRAM_PATH);
    const Content original = oldContent_;
    for (const char* step : {"unpacked", "on-trial", "exchanged", "kept-previous", "updater-installed"}) {
        SCOPED_TRACE(step);
        // Each round starts from the old version again.
        QDir(current()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(current()));
        QDir(install_.filePath("next")).removeRecursively();
        QDir(install_.filePath("previous")).removeRecursively();
        installProgram(QUILLMERE_PREVIOUS_PROGRAM_PATH);
        ASSERT_EQ(oldContent_, original);

        EXPECT_EQ(runUpdater({"--halt-after", step}), -1);
        const Content afterKill = contentOf(current());
        EXPECT_TRUE(afterKill == original || afterKill == *newContent_);
        QFile::remove(versionLog());
        startInstalledProgram();
        EXPECT_EQ(startedVersions(), QStringList{afterKill == original ? "2.0.0" : "2.0.1"});

        EXPECT_EQ(runUpdater(), 0);
        EXPECT_EQ(contentOf(current()), *newContent_);
        EXPECT_EQ(leftovers(), QStringList{"previous"});
        EXPECT_EQ(trialRecord(), "2.0.1 0");
    }
}

// The program the updater waits for: a child of the test, ended but not reaped, or still running.
class WaitedProgram {
public:
    explicit WaitedProgram(bool ends) {
        const char* sleep[] = {"/bin/sleep", ends ? "0" : "600", nullptr};
        if (::posix_spawn(&pid_, sleep[0], nullptr, nullptr, const_cast<char**>(sleep), environ) != 0) pid_ = -1;
        siginfo_t info{};
        // Waits for the end without reaping: the process stays a zombie, as a program whose parent is busy.
        if (ends && pid_ > 0) ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    ~WaitedProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST_F(UpdaterTest, TheUpdaterWaitsForTheProgramsEndAndAlwaysStartsAVersion) {
    // The start time the program passes: none (an older program), its own, or an earlier one (the program ended
    // and a later process got its id).
    enum class Start { NotGiven, Own, Earlier };
    struct Case {
        const char* name;
        bool programEnds;
        Start start;
        int exitCode;
        QStringList started;
        bool updated;
    };
    const Case cases[] = {
        {"ended, not yet reaped", true, Start::NotGiven, 0, {"2.0.1"}, true},
        {"ended, not yet reaped, with its start time", true, Start::Own, 0, {"2.0.1"}, true},
        {"still running at the limit", false, Start::Own, 2, {"2.0.0"}, false},
        {"its id taken by a later process", false, Start::Earlier, 0, {"2.0.1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(versionLog());
        QDir(current()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(current()));
        installProgram(QUILLMERE_PREVIOUS_PROGRAM_PATH);
        const WaitedProgram program(c.programEnds);
        ASSERT_GT(program.pid(), 0);
        QStringList waiting{"--wait-pid", QString::number(program.pid()), "--wait-ms", "2000"};
        if (c.start != Start::NotGiven) {
            const auto started = Os::ProcessIdentity::startTime(program.pid());
            ASSERT_TRUE(started.has_value());
            waiting << "--wait-start" << QString::number(*started - (c.start == Start::Earlier ? 1 : 0));
        }
        EXPECT_EQ(runUpdater(waiting), c.exitCode);
        EXPECT_EQ(startedVersions(), c.started);
        EXPECT_EQ(contentOf(current()), c.updated ? *newContent_ : oldContent_);
    }
}

TEST_F(UpdaterTest, APackageWithoutAVersionOrOlderThanTheInstalledProgramIsRefusedAndTheProgramStarts) {
    struct Case {
        const char* name;
        QString installed;
        QString version;
        QString started;
    };
    const Case cases[] = {
        {"empty version", QUILLMERE_PREVIOUS_PROGRAM_PATH, "", "2.0.0"},
        {"older than the installed program", QUILLMERE_NEXT_PROGRAM_PATH, UpdateFeedLab::kVersion, "2.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(versionLog());
        installProgram(c.installed);
        EXPECT_EQ(runUpdater({"--version", c.version}), 3);
        EXPECT_EQ(contentOf(current()), oldContent_);
        EXPECT_EQ(startedVersions(), QStringList{c.started});
        EXPECT_TRUE(UpdatePackageLab::readFile(install_.filePath("updater.log")).contains("Update package refused:"));
    }
}

}  // namespace
