/*
 * Turns a fatal signal in the helper into CRITICAL lines, a backtrace and the version context,
 * then ends the process. installCrashHandlers captures the time zone, UTC offset and main thread
 * id while ordinary code can still run, because the handler must not wait for the logger's lock to
 * ask for them. The set functions fill fixed buffers ahead of time; onCrashSignal and
 * logCrashContext work from what was stored and write through Os::SignalSafeText and
 * Os::CrashSignals.
 */
#include "Utils/CoreCrashHandler.h"

#include <unistd.h>

#include <csignal>
#include <cstddef>

#include "Os/CrashSignals.h"
#include "Os/ProcessIdentity.h"
#include "Os/SignalSafeText.h"
#include "Utils/CoreLogger.h"
#include "Utils/HelperThreadLabel.h"

namespace {

constexpr std::size_t kContextFieldBytes = 256;
constexpr int kCrashExitCode = 1;

// Fixed buffers rather than std::string: the handler reads them and must never see a reallocation.
struct ContextField {
    char text[kContextFieldBytes] = {};

    void set(const std::string& value) {
        // std::string::copy adds no terminator and stops at 255 bytes here, which leaves room for
        // the one added below: a 300-byte value keeps its first 255 bytes.
        const std::size_t length = value.copy(text, kContextFieldBytes - 1);
        text[length] = '\0';
    }
};

ContextField version;
ContextField build;
ContextField extraFirst;
ContextField extraSecond;
// Reported until setCrashReleaseStage replaces it; version and build start empty instead, so unset
// they print as nothing.
ContextField releaseStage = [] {
    ContextField field;
    field.set("development");
    return field;
}();
ContextField timeZoneName;
long utcOffsetSeconds = 0;
std::uint32_t mainThreadId = 0;

const char* signalName(int signalNumber, Os::SignalSafeText& unknown) {
    switch (signalNumber) {
        case SIGILL:
            return "SIGILL (Illegal Instruction)";
        case SIGFPE:
            return "SIGFPE (Floating Point Exception)";
        case SIGSEGV:
            return "SIGSEGV (Segmentation Violation)";
        case SIGBUS:
            return "SIGBUS (Bus Error)";
        case SIGABRT:
            return "SIGABRT (Abort)";
        default:
            // The number is written into the caller's buffer and the returned pointer points
            // there, so that buffer must outlive the name; the other cases return literals.
            unknown.appendDecimal(signalNumber);
            return unknown.data();
    }
}

// CoreLogger's short line form, built without its lock: "[time zone] [CRITICAL] [thread] message".
void logCritical(const Os::SignalSafeText& message) {
    Os::SignalSafeText line;
    line.append('[').appendLocalTime(utcOffsetSeconds).append(' ').append(timeZoneName.text).append("] [CRITICAL] [");
    const std::uint32_t threadId = Os::ProcessIdentity::currentThreadId();
    if (threadId == mainThreadId) {
        line.append("MainThread");
    } else {
        // The same hash as in CoreLogger's threadLabel, so a crash line can be matched to the
        // lines the thread logged before.
        line.append("0x").appendHex(helperThreadLabelHash(threadId), 1);
    }
    line.append("] ").append(message.data(), message.size()).append('\n');
    Os::CrashSignals::writeToReportFile(line);
    Os::CrashSignals::writeToStandardError(line);
    Os::CrashSignals::reportToSystemLog(message);
}

void logCritical(const char* text) {
    Os::SignalSafeText message;
    message.append(text);
    logCritical(message);
}

}  // namespace

void installCrashHandlers() {
    const std::string timestamp = CoreLogger::timestamp();
    // The zone is what follows the last space: "2026-12-11 02:28:38.123 EST" gives "EST".
    timeZoneName.set(timestamp.substr(timestamp.rfind(' ') + 1));
    utcOffsetSeconds = Os::SignalSafeText::currentUtcOffsetSeconds();
    if (CoreLogger::isMainThread()) mainThreadId = Os::ProcessIdentity::currentThreadId();
    Os::CrashSignals::prepareSystemLog(Os::SystemLog::Source::Helper);
    // Installed after the values above are in place, since a signal may arrive right after this
    // call.
    Os::CrashSignals::install(onCrashSignal);
    CoreLogger::info("Core crash handler installed", "", 0);
}

void onCrashSignal(int signalNumber) {
    Os::SignalSafeText unknownName;
    Os::SignalSafeText message;
    message.append("Application crashed with signal: ").append(signalName(signalNumber, unknownName));
    logCritical(message);
    logCrashContext();
    // exit() would run destructors and atexit handlers that may need the lock the crashed thread holds.
    _exit(kCrashExitCode);
}

void logCrashContext() {
    logCritical("Stack trace information:");
    Os::SignalSafeText frames;
    // Collected first to learn whether there are frames at all; the same text then goes to the
    // system log.
    Os::CrashSignals::appendBacktraceAddresses(frames);
    if (frames.size() == 0) {
        logCritical("Stack trace not available in this version");
    } else {
        Os::CrashSignals::writeBacktrace(true, true);
        Os::CrashSignals::reportToSystemLog(frames);
    }
    Os::SignalSafeText versionLine;
    versionLine.append("Version: ").append(version.text).append(" (Build: ").append(build.text).append(')');
    logCritical(versionLine);
    Os::SignalSafeText stageLine;
    stageLine.append("Release stage: ").append(releaseStage.text);
    logCritical(stageLine);
}

void setCrashVersionInfo(const std::string& newVersion, const std::string& newBuild) {
    version.set(newVersion);
    build.set(newBuild);
}

void setCrashExtraContext(const std::string& first, const std::string& second) {
    extraFirst.set(first);
    extraSecond.set(second);
}

void setCrashReleaseStage(const std::string& stage) { releaseStage.set(stage); }
