/*
 * Logs a fatal signal in the program, runs an optional callback and then raises the signal again.
 * initialize captures the UTC offset and the main thread id and installs the handler; on a crash,
 * signalHandler writes the crash line and the backtrace before it runs the callback. The text is
 * built in Os::SignalSafeText and written by Os::CrashSignals instead of the logger, whose lock
 * the crashed thread may hold. A callback has to be set before the crash to be run.
 */
#include "Utils/CrashHandler.h"

#include <unistd.h>

#include <csignal>
#include <utility>

#include "Os/CrashSignals.h"
#include "Os/ProcessIdentity.h"
#include "Os/SignalSafeText.h"
#include "Utils/Logger.h"

namespace CrashHandler {
namespace {

constexpr const char* kSourceFile = "src/Utils/CrashHandler";
constexpr const char* kSourceFileName = "CrashHandler";
// These line constants are printed as source positions in log entries; they are fixed numbers and
// do not follow the code when it moves.
constexpr int kInitializedLine = 34;
constexpr int kCleanupLine = 51;
constexpr int kCrashLine = 79;
constexpr int kCallbackErrorLine = 89;
constexpr int kBacktraceLine = 210;
constexpr int kThreadIdHexDigits = 16;

CrashCallback crashCallback;
long utcOffsetSeconds = 0;
std::uint32_t mainThreadId = 0;

const char* signalName(int signalNumber, Os::SignalSafeText& unknown) {
    switch (signalNumber) {
        case SIGILL:
            return "SIGILL (Illegal instruction)";
        case SIGFPE:
            return "SIGFPE (Floating point exception)";
        case SIGSEGV:
            return "SIGSEGV (Segmentation fault)";
        case SIGBUS:
            return "SIGBUS (Bus error)";
        case SIGABRT:
            return "SIGABRT (Abort)";
        default:
            // Built in the caller's buffer, for example "Unknown signal: 15"; the returned pointer
            // is good only as long as that buffer.
            unknown.append("Unknown signal: ").appendDecimal(signalNumber);
            return unknown.data();
    }
}

// The logger's line layout, built without its lock: "[time] [LEVEL] [thread] [CrashHandler:line] ".
void appendLinePrefix(Os::SignalSafeText& line, const char* levelName, int sourceLine) {
    line.append('[').appendLocalTime(utcOffsetSeconds).append("] [").append(levelName).append("] [");
    const std::uint32_t threadId = Os::ProcessIdentity::currentThreadId();
    if (threadId == mainThreadId) {
        line.append("MainThread");
    } else {
        line.append("0x").appendHex(threadId, kThreadIdHexDigits);
    }
    line.append("] [").append(kSourceFileName).append(':').appendDecimal(sourceLine).append("] ");
}

void logCritical(const Os::SignalSafeText& message, int sourceLine) {
    Os::SignalSafeText line;
    appendLinePrefix(line, "CRITICAL", sourceLine);
    line.append(message.data(), message.size()).append('\n');
    Os::CrashSignals::writeToReportFile(line);
    Os::CrashSignals::writeToStandardError(line);
    Os::CrashSignals::reportToSystemLog(message);
}

// Gives each destination its own form: the report file gets a prefixed header before the frames,
// the system log one message with header and addresses together, standard error a framed block.
void logBacktrace(const char* reason) {
    Os::SignalSafeText header;
    appendLinePrefix(header, "CRITICAL", kBacktraceLine);
    header.append("Backtrace for crash (").append(reason).append("):\n");
    Os::CrashSignals::writeToReportFile(header);
    Os::CrashSignals::writeBacktrace(true, false);

    Os::SignalSafeText systemLogMessage;
    systemLogMessage.append("Backtrace for crash (").append(reason).append("):\n");
    Os::CrashSignals::appendBacktraceAddresses(systemLogMessage);
    Os::CrashSignals::reportToSystemLog(systemLogMessage);

    Os::SignalSafeText blockStart;
    blockStart.append("==== CRASH BACKTRACE ====\nReason: ").append(reason).append('\n');
    Os::CrashSignals::writeToStandardError(blockStart);
    Os::CrashSignals::writeBacktrace(false, true);
    Os::SignalSafeText blockEnd;
    blockEnd.append("=========================\n");
    Os::CrashSignals::writeToStandardError(blockEnd);
}

void runCallback(const Os::SignalSafeText& message) {
    // Tested first, so that no alarm is set when there is nothing to run.
    if (!crashCallback) return;
    // A callback that blocks on a lock held by the crashed thread must not keep the process alive.
    alarm(kCallbackTimeLimitSeconds);
    // The time limit is already running, so it also covers building the QString, which allocates.
    // An exception that got out would skip the reraise in signalHandler.
    try {
        crashCallback(QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
    } catch (...) {
        Os::SignalSafeText line;
        appendLinePrefix(line, "ERROR", kCallbackErrorLine);
        line.append("Error in custom crash handler\n");
        Os::CrashSignals::writeToReportFile(line);
        Os::CrashSignals::writeToStandardError(line);
    }
    // Reached after a normal return and after a caught exception alike; left pending, the alarm
    // could still end the process before the signal is raised again.
    alarm(0);
}

void onSignal(int signalNumber) { signalHandler(signalNumber); }

}  // namespace

void initialize() {
    utcOffsetSeconds = Os::SignalSafeText::currentUtcOffsetSeconds();
    // Called on another thread, this leaves the id as it was, 0 at first, and crash lines then
    // show hexadecimal ids.
    if (Logger::isMainThread()) mainThreadId = Os::ProcessIdentity::currentThreadId();
    Os::CrashSignals::prepareSystemLog(Os::SystemLog::Source::Program);
    // Follows the preparation above, since a signal may arrive right after this call.
    Os::CrashSignals::install(onSignal);
    Logger::info(QStringLiteral("Crash handler initialized"), QString::fromLatin1(kSourceFile), kInitializedLine);
}

void cleanup() {
    // The callback and the captured values are kept, so a later initialize finds the callback
    // still set.
    Os::CrashSignals::uninstall();
    Logger::info(QStringLiteral("Crash handler cleanup complete"), QString::fromLatin1(kSourceFile), kCleanupLine);
}

// An empty callback turns the call off again.
void setCrashCallback(CrashCallback callback) { crashCallback = std::move(callback); }

void signalHandler(int signalNumber) {
    Os::SignalSafeText unknownName;
    const char* name = signalName(signalNumber, unknownName);
    Os::SignalSafeText message;
    message.append("Application crashed: ").append(name);
    // Written before the callback runs, because that may hang until the alarm ends the process;
    // the crash line and backtrace have been handed over by then.
    logCritical(message, kCrashLine);
    logBacktrace(name);
    runCallback(message);
    Os::CrashSignals::reraise(signalNumber);
}

}  // namespace CrashHandler
