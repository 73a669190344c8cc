#pragma once

#include <string>

// The helper's last-chance crash logger: a fatal signal becomes CRITICAL lines in the helper log (and so
// in the system log) with a backtrace and the crash context, written without the logger's lock.

// Installs onCrashSignal for SIGSEGV, SIGABRT, SIGILL and SIGFPE; call after CoreLogger::init.
void installCrashHandlers();
// Logs the crash and ends the process with exit code 1.
[[noreturn]] void onCrashSignal(int signalNumber);
// Writes the context lines: stack trace, version and build, release stage. Signal-safe.
void logCrashContext();
void setCrashVersionInfo(const std::string& version, const std::string& build);
void setCrashExtraContext(const std::string& first, const std::string& second);
void setCrashReleaseStage(const std::string& stage);
