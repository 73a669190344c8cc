#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "Os/AtomicFile.h"
#include "Os/CommandRunner.h"
#include "Os/SystemToolPath.h"
#include "Platform/WindowsServiceManager.h"
#include "Utils/Logger.h"

namespace {

constexpr mode_t kDesktopEntryMode = 0644;
// A limit of 0 or below, or 0xFFFFFFFF and above, means no limit; the runner still needs a number.
constexpr long long kNoLimitMarker = 0xFFFFFFFFLL;
// A year, or 8760 hours: a wait asked for without a limit still ends then.
constexpr std::chrono::hours kNoLimit{24 * 365};
constexpr std::chrono::seconds kToolLimit{30};

void logInfo(const QString& message) { Logger::info(message, QStringLiteral("WindowsServiceManager"), 0); }
void logError(const QString& message) { Logger::error(message, QStringLiteral("WindowsServiceManager"), 0); }

QString text(const std::string& value) { return QString::fromStdString(value); }

// Held for each read and write of restartHook, so that a hook can be replaced while another thread
// asks for a restart.
std::mutex restartHookMutex;
WindowsServiceManager::RestartHook restartHook;

// An override from the environment wins over pkexec and is returned without a look at whether it
// exists. secure_getenv finds nothing in a process started with raised privileges, such as a
// set-user-ID one, so the variable has no effect there. An empty result means that there is no
// elevator.
std::string elevatorPath() {
    const char* configured = ::secure_getenv(WindowsServiceManager::kElevatorVariable);
    if (configured && *configured) return configured;
    return Os::SystemToolPath::resolve("pkexec");
}

// Characters that make the Exec value quote an argument. Only such a path is quoted: xdg-open without a
// desktop (xdg-utils 1.1.3) takes the first word of Exec as the command and runs nothing for a quoted one.
constexpr std::string_view kExecReservedCharacters = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

// Builds the value in one pass over the bytes, with two layers of escaping. /opt/my app/q only
// gains the quotes, /opt/a$b is quoted and gets two backslashes before the dollar sign, and
// /opt/50% stays unquoted but ends in %%. UTF-8 bytes pass unchanged.
std::string WindowsServiceManager::DesktopExecPath(const std::string& path) {
    const bool needsQuotes = path.find_first_of(kExecReservedCharacters) != std::string::npos;
    std::string value = needsQuotes ? "\"" : "";
    for (char character : path) {
        // A literal percent sign would be read as a field code.
        if (character == '%') {
            value += "%%";
            continue;
        }
        // Quoting escapes these with a backslash, and the string escapes apply on top: one backslash is four.
        if (character == '\\') {
            value += "\\\\\\\\";
            continue;
        }
        // Inside quotes these need one backslash, and the string layer needs that backslash
        // doubled, so two go in front.
        if (character == '"' || character == '`' || character == '$') value += "\\\\";
        value += character;
    }
    return needsQuotes ? value + "\"" : value;
}

namespace {

// Runs xdg-mime and waits for it. A missing tool counts as success, and registration then rests on
// the MimeType line of the desktop entry; a tool that runs and fails does not.
bool runXdgMime(const std::vector<std::string>& arguments) {
    const std::string xdgMime = Os::SystemToolPath::resolve("xdg-mime");
    if (xdgMime.empty()) {
        logError("xdg-mime is not installed; the quillmere:// handler is registered in the desktop entry only");
        return true;
    }
    std::vector<std::string> argv{xdgMime};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Os::CommandOptions options;
    options.timeout = kToolLimit;
    const auto result = Os::CommandRunner::run(argv, options);
    if (!result.succeeded()) {
        logError(QStringLiteral("xdg-mime failed: %1 %2").arg(text(result.describe()), text(result.output)));
    }
    return result.succeeded();
}

}  // namespace

bool WindowsServiceManager::IsRunningElevated() { return ::geteuid() == 0; }

// Tells only that an attempt can be made; whether approval is given shows in RunElevated.
bool WindowsServiceManager::CanRequestElevation() { return IsRunningElevated() || !elevatorPath().empty(); }

// Builds the command line, waits for it and sorts the outcome in a fixed order: not started, timed
// out, refused by pkexec, ended by a signal, ended by itself. Only the last writes exitCode and
// returns true. refusal is written only for failures on the way through the elevator, so a caller
// must preset it to tell those from the rest.
bool WindowsServiceManager::RunElevated(const std::string& program, const std::vector<std::string>& arguments,
                                        int* exitCode, long long timeoutMs, ElevationRefusal* refusal,
                                        ElevatedLimit limit) {
    logInfo(QStringLiteral("Requesting elevation for: %1").arg(text(program)));
    std::vector<std::string> argv;
    if (!IsRunningElevated()) {
        const std::string elevator = elevatorPath();
        if (elevator.empty()) {
            logError("Failed to request elevation. Error: pkexec is not installed");
            if (refusal) *refusal = ElevationRefusal::ElevatorFailed;
            return false;
        }
        argv.push_back(elevator);
    }
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    Os::CommandOptions options;
    // Both 0 and 4294967295 take this branch, 300000 the other. The limit argument matters only in
    // the other one, since here there is no limit whose start could be put off.
    if (timeoutMs < 1 || timeoutMs >= kNoLimitMarker) {
        options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNoLimit);
        logInfo("Waiting for elevated process to complete (no timeout)...");
    } else {
        options.timeout = std::chrono::milliseconds(timeoutMs);
        logInfo(QStringLiteral("Waiting for elevated process to complete (timeout: %1 ms)...").arg(timeoutMs));
        if (limit == ElevatedLimit::FromStartedAsRoot) {
            options.limitStartsAtLine = kStartedAsRootLine;
            logInfo("The time limit runs once the elevated process has started as root");
        }
    }
    // Root's program outlives a limit it reached when nothing here may end it; its end is told once it comes.
    options.whenLeftRunningEnds = [](const Os::CommandResult& end) {
        // This can run after RunElevated has returned, so the lambda captures nothing and uses
        // only its argument.
        logInfo(
            QStringLiteral("The elevated process left running at its limit has ended: %1").arg(text(end.describe())));
    };
    const Os::CommandResult result = Os::CommandRunner::run(argv, options);
    // The first argument differs from program only when an elevator was put before it. For a
    // program run directly as root, no failure is reported as a refusal.
    const bool throughElevator = argv.front() != program;
    if (!result.started) {
        logError(QStringLiteral("Failed to request elevation. Error: %1").arg(text(result.error)));
        if (refusal && throughElevator) *refusal = ElevationRefusal::ElevatorFailed;
        return false;
    }
    if (result.timedOut) {
        logError(QStringLiteral("Elevated process timed out after %1 ms").arg(timeoutMs));
        if (result.leftRunning) {
            logError(
                "The elevated process runs as root and could not be ended; it goes on, and its end is logged "
                "when it comes");
        }
        if (refusal && throughElevator) *refusal = ElevationRefusal::TimedOut;
        return false;
    }
    // pkexec passes on the program's exit status and reports its own failures the same way. They
    // have to be told apart before the status is handed to the caller as the program's.
    if (const auto refused =
            throughElevator ? ElevationRefusals::fromPkexec(result.exitCode, result.output) : ElevationRefusal::None;
        refused != ElevationRefusal::None) {
        logError(QStringLiteral("%1 (exit status %2: %3)")
                     .arg(QString::fromLatin1(ElevationRefusals::describe(refused)))
                     .arg(result.exitCode)
                     .arg(text(result.output).trimmed()));
        if (refusal) *refusal = refused;
        return false;
    }
    if (result.signal != 0) {
        logError(QStringLiteral("Elevated process ended by signal %1").arg(result.signal));
        return false;
    }
    if (exitCode) *exitCode = result.exitCode;
    logInfo(QStringLiteral("Elevated process completed with exit code: %1").arg(result.exitCode));
    return true;
}

// Starts this same executable as root and waits up to 300000 ms, five minutes, counted from the
// elevator's start and so including the approval. The exit code is dropped: true means that the
// elevated copy ran to its end, or that this process is root already and nothing was started.
bool WindowsServiceManager::RelaunchElevated(const std::vector<std::string>& arguments) {
    if (IsRunningElevated()) {
        logInfo("Already running elevated.");
        return true;
    }
    std::error_code error;
    // The link names the running binary itself, so the path depends neither on argv[0] nor on the
    // working directory.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        logError(QStringLiteral("Failed to get executable path. Error: %1").arg(text(error.message())));
        return false;
    }
    return RunElevated(program.string(), arguments, nullptr, 300000);
}

std::string WindowsServiceManager::DesktopEntryPath() {
    return (QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + "/" + kDesktopFileName)
        .toStdString();
}

// The %u is added after the path has been escaped, as DesktopExecPath would double its percent
// sign; the desktop puts the opened link in its place. NoDisplay keeps the entry out of menus
// while it still handles links.
std::string WindowsServiceManager::RenderDesktopEntry(const std::string& executablePath) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmere\n"
           "Comment=Quillmere VPN Protocol\n"
           "Exec=" +
           DesktopExecPath(executablePath) +
           " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "Categories=Network;\n"
           "MimeType=" +
           kUrlSchemeMimeType + ";\n";
}

// Writes the entry first and makes it the default afterwards, because xdg-mime is given only the
// file's name and needs an entry to point at.
bool WindowsServiceManager::RegisterUrlProtocol(const std::string& executablePath) {
    logInfo("Registering quillmere:// URL protocol handler...");
    // A line break in the path would end the Exec line and let the rest be read as further keys.
    // The bytes are taken as unsigned so that UTF-8 passes: 0xC3, the first byte of many accented
    // letters, would be negative as a signed char and fail the test.
    for (unsigned char character : executablePath) {
        if (character < 0x20 || character == 0x7f) {
            logError("Failed to register the URL protocol: the executable path holds a control character");
            return false;
        }
    }
    const std::string path = DesktopEntryPath();
    QDir().mkpath(QString::fromStdString(std::filesystem::path(path).parent_path().string()));
    std::string error;
    if (!Os::AtomicFile::write(path, RenderDesktopEntry(executablePath), kDesktopEntryMode, error)) {
        logError(QStringLiteral("Failed to write the desktop entry. Error: %1").arg(text(error)));
        return false;
    }
    if (!runXdgMime({"default", kDesktopFileName, kUrlSchemeMimeType})) return false;
    logInfo("URL protocol handler registered successfully.");
    return true;
}

bool WindowsServiceManager::UnregisterUrlProtocol() {
    logInfo("Unregistering quillmere:// URL protocol handler...");
    std::error_code error;
    // A missing file gives false without an error, so unregistering twice succeeds both times.
    const bool removed = std::filesystem::remove(DesktopEntryPath(), error);
    if (error) {
        logError(QStringLiteral("Failed to unregister URL protocol handler. Error: %1")
                     .arg(QString::fromStdString(error.message())));
        return false;
    }
    logInfo(removed ? "URL protocol handler unregistered successfully."
                    : "URL protocol handler was not registered. Nothing to remove.");
    return true;
}

// Goes by the file alone and does not ask xdg-mime which handler is the default.
bool WindowsServiceManager::IsUrlProtocolRegistered() {
    return QFile::exists(QString::fromStdString(DesktopEntryPath()));
}

void WindowsServiceManager::SetRestartHook(RestartHook hook) {
    const std::lock_guard lock(restartHookMutex);
    restartHook = std::move(hook);
}

bool WindowsServiceManager::InitiateSystemRestart(const std::string& message) {
    {
        // The hook runs with the mutex held, which is not recursive, so it must not call
        // SetRestartHook or ask for a restart itself. It comes before the root check and therefore
        // works without root.
        const std::lock_guard lock(restartHookMutex);
        if (restartHook) return restartHook(message);
    }
    if (!IsRunningElevated()) {
        logError("InitiateSystemRestart requires elevated privileges");
        return false;
    }
    const std::string systemctl = Os::SystemToolPath::resolve("systemctl");
    if (systemctl.empty()) {
        logError("System restart failed. Error: systemctl is not installed");
        return false;
    }
    logInfo(QStringLiteral("Restarting the machine: %1").arg(text(message)));
    Os::CommandOptions options;
    options.timeout = kToolLimit;
    // The message is joined to its option in one argument, so a text that begins with a dash is
    // not read as an option of its own.
    const auto result = Os::CommandRunner::run({systemctl, "reboot", "--message=" + message}, options);
    if (!result.succeeded()) {
        logError(QStringLiteral("System restart failed. Error: %1").arg(text(result.describe())));
        return false;
    }
    logInfo("System restart initiated successfully");
    return true;
}
