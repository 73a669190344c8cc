/*
 * Turns a fatal signal into one report and then lets that signal end the process. The preparation
 * happens in normal context: install() sets the alternate stack and the handlers, while
 * setReportFile() and prepareSystemLog() open descriptors and keep them in file-scope atomics. The
 * handler and the writers it calls through the report only read that state. A descriptor of -1
 * means that target was not prepared, and output for it is dropped.
 */
#include "Os/CrashSignals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "Os/DescriptorWrite.h"

namespace Os {
namespace {

// SIGBUS: a read of a mapped file that has since shrunk, or a misaligned access.
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE};
// Deeper frames are not captured. The array of 100 pointers, 800 bytes on a 64-bit system, lies on
// the stack the handler runs on.
constexpr int kMaximumFrames = 100;
constexpr std::size_t kAlternateStackBytes = std::size_t{64} * 1024;

std::atomic<CrashSignals::Report> installedReport{nullptr};
// Set by the first fatal signal and never cleared, since the process does not survive it.
std::atomic<bool> crashing{false};
std::atomic<int> reportFileDescriptor{-1};
std::atomic<int> systemLogDescriptor{-1};
char systemLogHeader[128] = {};
std::size_t systemLogHeaderLength = 0;
// Slot i belongs to kFatalSignals[i], so install() and uninstall() must walk that array in the
// same order.
std::array<struct sigaction, kFatalSignals.size()> previousActions{};
bool previousActionsSaved = false;
alignas(16) char alternateStack[kAlternateStackBytes];

// abort() raises SIGABRT, which onFatalSignal also handles. Without the default action put back
// first, it would enter the handler again instead of ending the process.
[[noreturn]] void abortWithDefaultAction() {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(SIGABRT, &defaultAction, nullptr);
    std::abort();
}

void onFatalSignal(int signalNumber) {
    const int savedErrno = errno;
    // exchange() returns the old value, so when two threads crash at once exactly one sees false
    // and runs the report.
    if (crashing.exchange(true)) {
        constexpr std::string_view kText = CrashSignals::kRecursiveCrashText;
        writeAll(STDERR_FILENO, kText);
        writeAll(reportFileDescriptor.load(), kText);
        abortWithDefaultAction();
    }
    const CrashSignals::Report report = installedReport.load();
    if (report != nullptr) report(signalNumber);
    errno = savedErrno;
    CrashSignals::reraise(signalNumber);
}

}  // namespace

bool CrashSignals::install(Report report) {
    // backtrace() loads its unwinder on first use, which allocates: do that now, not during a crash.
    void* warmUp[1];
    backtrace(warmUp, 1);

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof(alternateStack);
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);

    installedReport.store(report);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_NODEFER lets a fault inside the report reach the handler again, where it is recognised as recursive
    // instead of killing the process silently.
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    bool installedAll = true;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        // A repeated install() saves nothing: it would otherwise record onFatalSignal as the
        // previous action, and uninstall() would put that back.
        struct sigaction* previous = previousActionsSaved ? nullptr : &previousActions[i];
        if (sigaction(kFatalSignals[i], &action, previous) != 0) installedAll = false;
    }
    previousActionsSaved = true;
    return installedAll;
}

void CrashSignals::uninstall() {
    if (!previousActionsSaved) return;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) sigaction(kFatalSignals[i], &previousActions[i], nullptr);
    previousActionsSaved = false;
    // Cleared after the handlers are restored, so a signal arriving midway still finds its report.
    installedReport.store(nullptr);
}

void CrashSignals::setReportFile(const std::string& path) {
    // Without O_CREAT the file must already exist, and O_NOFOLLOW refuses a symbolic link as the
    // last component. On failure the earlier descriptor stays in use.
    const int opened = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (opened < 0) return;
    const int current = reportFileDescriptor.load();
    if (current < 0) {
        reportFileDescriptor.store(opened);
        return;
    }
    // dup3 swaps the file under the same number atomically, so a handler never sees a closed descriptor.
    dup3(opened, current, O_CLOEXEC);
    close(opened);
}

void CrashSignals::prepareSystemLog(SystemLog::Source source) {
    const std::string header = SystemLog::signalContextHeader(source);
    const int descriptor = SystemLog::connectForSignalContext();
    if (descriptor < 0) return;
    // Copied into a fixed buffer, at most 127 bytes, before the descriptor is published, so a
    // handler that sees the first descriptor also finds its header.
    systemLogHeaderLength = header.copy(systemLogHeader, sizeof(systemLogHeader) - 1);
    const int previous = systemLogDescriptor.exchange(descriptor);
    if (previous >= 0) close(previous);
}

void CrashSignals::writeToReportFile(const SignalSafeText& text) {
    writeAll(reportFileDescriptor.load(), {text.data(), text.size()});
}

void CrashSignals::writeToStandardError(const SignalSafeText& text) {
    writeAll(STDERR_FILENO, {text.data(), text.size()});
}

void CrashSignals::reportToSystemLog(const SignalSafeText& message) {
    const int descriptor = systemLogDescriptor.load();
    if (descriptor < 0) return;
    SignalSafeText datagram;
    datagram.append(systemLogHeader, systemLogHeaderLength).append(message.data(), message.size());
    // Header and message go out as one datagram. With MSG_DONTWAIT a full socket drops the message
    // rather than hang the crash, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    send(descriptor, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void CrashSignals::writeBacktrace(bool toReportFile, bool toStandardError) {
    void* frames[kMaximumFrames];
    const int count = backtrace(frames, kMaximumFrames);
    for (int i = 0; i < count; ++i) {
        SignalSafeText index;
        index.appendDecimal(i).append(": ");
        if (toReportFile && reportFileDescriptor.load() >= 0) {
            writeToReportFile(index);
            // Writes straight to the descriptor, where backtrace_symbols() would allocate. One
            // frame per call lets the index precede its line.
            backtrace_symbols_fd(&frames[i], 1, reportFileDescriptor.load());
        }
        if (toStandardError) {
            writeToStandardError(index);
            backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);
        }
    }
}

void CrashSignals::appendBacktraceAddresses(SignalSafeText& text) {
    void* frames[kMaximumFrames];
    const int count = backtrace(frames, kMaximumFrames);
    for (int i = 0; i < count; ++i) {
        text.append(i == 0 ? "0x" : " 0x").appendHex(reinterpret_cast<std::uintptr_t>(frames[i]), 1);
    }
}

void CrashSignals::reraise(int signalNumber) {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signalNumber, &defaultAction, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signalNumber);
    // raise() on a blocked signal would only leave it pending, and execution would go on to _exit.
    // The default action must be in place before this.
    pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);  // the default action of every handled signal ends the process; this is a guard
}

}  // namespace Os
