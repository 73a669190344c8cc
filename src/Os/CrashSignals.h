#pragma once

#include <string>

#include "Os/SignalSafeText.h"
#include "Os/SystemLog.h"

namespace Os {

// Fatal-signal handling shared by both programs' crash handlers. Everything a handler may call here is
// async-signal-safe: descriptors are opened in advance, output goes out with write(2) and send(2), and
// no lock of the loggers is ever taken.
class CrashSignals {
public:
    // Called once, on the faulting thread, for the first fatal signal of the process. It must not return
    // normally: it ends with reraise() or _exit.
    using Report = void (*)(int signalNumber);

    static constexpr char kRecursiveCrashText[] = "Recursive crash detected\n";

    // Installs the report for SIGSEGV, SIGABRT, SIGILL and SIGFPE (in that order) on an alternate stack,
    // so that a stack overflow is reported too. A fatal signal that arrives while a report runs, on any
    // thread, only writes kRecursiveCrashText to standard error and the report file, then aborts.
    static bool install(Report report);
    // Puts back the handlers that install() replaced.
    static void uninstall();

    // Keeps a descriptor open on the log file being written; the loggers call this after every open.
    static void setReportFile(const std::string& path);
    // Connects, now, the datagram socket that reportToSystemLog uses.
    static void prepareSystemLog(SystemLog::Source source);

    static void writeToReportFile(const SignalSafeText& text);
    static void writeToStandardError(const SignalSafeText& text);
    static void reportToSystemLog(const SignalSafeText& message);
    // One line per frame of the calling thread: "<index>: <module>(<symbol>+<offset>) [<address>]".
    static void writeBacktrace(bool toReportFile, bool toStandardError);
    // The frames' addresses on one line, for the system log, which cannot take the symbol text.
    static void appendBacktraceAddresses(SignalSafeText& text);

    // Restores the default action of the signal and raises it again, so the process ends as the
    // signal would have ended it (core dump, exit status).
    [[noreturn]] static void reraise(int signalNumber);
};

}  // namespace Os
