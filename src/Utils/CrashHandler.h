#pragma once

#include <QString>
#include <functional>

// Turns a fatal signal of the program into CRITICAL lines in its log (and so in the system log), a
// backtrace, and a block on standard error, then lets the signal end the process as usual. The lines
// are written without the logger's lock and without allocating, so a fault inside the logger or the
// allocator is still reported.
namespace CrashHandler {

using CrashCallback = std::function<void(const QString& message)>;

// Seconds a crash callback may take before the process is ended anyway.
constexpr unsigned kCallbackTimeLimitSeconds = 5;

void initialize();
void cleanup();
// The callback runs inside the signal handler after the crash is logged: it must not wait on locks.
void setCrashCallback(CrashCallback callback);
[[noreturn]] void signalHandler(int signalNumber);

}  // namespace CrashHandler
