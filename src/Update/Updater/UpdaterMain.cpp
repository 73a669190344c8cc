// The updater of a per-user install: waits for the program to exit, puts the downloaded package in place of
// current/ (checked again here, since the package folder belongs to the user), starts the new version and goes
// back to the old one when the new one cannot start. The new version stays on trial until it reaches its first
// screen; one that fails to, its starts hand over to --roll-back. It lives at ROOT/Update beside ROOT/current/.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <optional>

#include "Os/BrokenPipeSignal.h"
#include "Os/ProgramStart.h"
#include "Update/Updater/InstallSwap.h"
#include "Update/Updater/ProcessExitWait.h"
#include "Update/Updater/VersionFloor.h"

namespace {

enum ExitCode { kUpdated = 0, kUsage = 1, kStillRunning = 2, kRefused = 3, kNotSwapped = 4, kRolledBack = 5 };

class UpdaterLog {
public:
    explicit UpdaterLog(const QString& path) : file_(path) { file_.open(QIODevice::Append | QIODevice::Text); }
    void line(const QString& text) {
        const QByteArray entry =
            (QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QStringLiteral(" ") + text + '\n').toUtf8();
        file_.write(entry);
        file_.flush();
    }

private:
    QFile file_;
};

bool startProgram(const QString& path, int graceMs, UpdaterLog& log) {
    const Os::ProgramStartOutcome outcome =
        Os::startProgramAndWatch({QFile::encodeName(path).toStdString()}, std::chrono::milliseconds(graceMs));
    if (!outcome.started) log.line(QStringLiteral("Could not start %1: %2").arg(path, outcome.problem.c_str()));
    return outcome.started;
}

}  // namespace

int main(int argc, char* argv[]) {
    // What we write goes to our log only. Our standard streams are the program's, which we hand on to the version
    // we start; the reader of a pipe among them may be gone by then, which must not end us.
    Os::BrokenPipeSignal::ignore();
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        {"apply", "The verified package to install.", "package"},
        {"version", "The version the package must hold.", "version"},
        {"wait-pid", "The program's process, which must end first.", "pid"},
        {"wait-start", "When that process started (clock ticks after boot), so that no other takes its place.",
         "ticks"},
        {"program", "The program's file name in current/.", "name", "Quillmere"},
        {"wait-ms", "How long to wait for the program to end.", "ms", "60000"},
        {"grace-ms", "How long the new version must run to count as started.", "ms", "5000"},
        {"roll-back", "Go back to the previous version, whose trial failed."},
        {"halt-after", "Fault injection: the updater kills itself after this step.", "step"},
    });
    parser.process(application);
    const QString root = QFileInfo(QCoreApplication::applicationDirPath()).absoluteFilePath();
    UpdaterLog log(root + QStringLiteral("/updater.log"));
    const bool rollingBack = parser.isSet("roll-back");
    if (!rollingBack && (!parser.isSet("apply") || !parser.isSet("version"))) {
        log.line(
            QStringLiteral("Usage: Update --apply PACKAGE --version VERSION [--wait-pid PID] | "
                           "Update --roll-back [--wait-pid PID]"));
        return kUsage;
    }
    const QString haltAfter = parser.value("halt-after");
    InstallSwap swap(root, [&](const QString& step) {
        if (step == haltAfter) std::raise(SIGKILL);
    });
    const QString program = swap.currentFolder() + QLatin1Char('/') + parser.value("program");
    const int graceMs = parser.value("grace-ms").toInt();

    std::optional<unsigned long long> waitStart;
    bool startIsNumber = false;
    if (const auto ticks = parser.value("wait-start").toULongLong(&startIsNumber); startIsNumber) waitStart = ticks;
    if (parser.isSet("wait-pid") &&
        !waitForProcessExit(parser.value("wait-pid").toLongLong(), waitStart, parser.value("wait-ms").toInt())) {
        // The person is never left without a program: the installed version starts (a running one takes over).
        log.line(QStringLiteral("The program is still running; the update is not applied"));
        startProgram(program, graceMs, log);
        return kStillRunning;
    }
    if (rollingBack) {
        log.line(QStringLiteral("The version on trial did not start cleanly; going back to the previous version"));
        if (QString error = swap.rollBack(); !error.isEmpty()) log.line(error);
        startProgram(program, graceMs, log);
        return kRolledBack;
    }
    if (QString refusal = checkVersionFloor(parser.value("version"), program); !refusal.isEmpty()) {
        log.line(refusal);
        startProgram(program, graceMs, log);
        return kRefused;
    }
    log.line(QStringLiteral("Applying %1 (version %2)").arg(parser.value("apply"), parser.value("version")));
    if (QString error = swap.removeLeftovers(); !error.isEmpty()) log.line(error);
    QString revocationNote;
    const QString staged = swap.stage(parser.value("apply"), parser.value("version"), &revocationNote);
    if (!revocationNote.isEmpty()) log.line(revocationNote);
    if (!staged.isEmpty()) {
        log.line(staged);
        startProgram(program, graceMs, log);
        return kRefused;
    }
    if (QString error = swap.exchange(parser.value("version")); !error.isEmpty()) {
        log.line(error);
        swap.removeLeftovers();
        startProgram(program, graceMs, log);
        return kNotSwapped;
    }
    // An old updater still installs later packages; the new program matters more than this step.
    if (QString error = swap.installUpdater(); !error.isEmpty()) log.line(error);
    if (!startProgram(program, graceMs, log)) {
        log.line(QStringLiteral("Going back to the previous version"));
        if (QString error = swap.rollBack(); !error.isEmpty()) log.line(error);
        startProgram(program, graceMs, log);
        return kRolledBack;
    }
    log.line(QStringLiteral("Version %1 is installed and running, on trial until it reaches its first screen")
                 .arg(parser.value("version")));
    return kUpdated;
}
