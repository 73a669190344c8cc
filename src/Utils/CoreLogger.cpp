/*
 * Formats log entries and sends them to a file, the console and the system log. init picks the
 * directory and opens the file; the level functions, and through facadeWrite the character-string
 * facade, end in write, which filters, redacts, escapes, rotates, formats and appends. One
 * CoreLoggerState, guarded by its mutex, holds the settings and the open file; only the minimum
 * level lives apart, as an atomic. The mutex is not recursive, so code that holds it must not call
 * a function that locks it, such as info, getHelperLogDirectory or isMainThread.
 */
#include "Utils/CoreLogger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string_view>

#include "Os/AppendOnlyFile.h"
#include "Os/CrashSignals.h"
#include "Os/DirectoryCreator.h"
#include "Os/ProcessIdentity.h"
#include "Os/RootOnlyPath.h"
#include "Os/SystemLog.h"
#include "Utils/HelperThreadLabel.h"
#include "Utils/LogFileRotation.h"
#include "Utils/SecretRedaction.h"

namespace {

constexpr mode_t kLogDirectoryMode = 0750;
// Files are created by root (group root): who may read them is decided by the directory's mode and group.
constexpr mode_t kLogFileMode = 0644;
// Given by init as the source of its first entry, which therefore reads [CoreLogger:118] wherever
// the call stands; getBaseName cuts the directories off.
constexpr const char* kInitializedSourceFile = "src/Utils/CoreLogger";
constexpr int kInitializedSourceLine = 118;

// The mutex guards the other fields. Functions that take this record by reference, such as
// openCurrentFile and rotateIfNeeded, expect the caller to hold it. currentLogFilePath may name a
// file that could not be opened, so file.isOpen() decides whether there is one to write to.
struct CoreLoggerState {
    std::mutex mutex;
    bool debugEcho = true;
    int rotationCounter = 1;
    std::uint32_t mainThreadId = 0;
    std::string configuredDirectory;
    std::string logDirectory;
    std::string processType = "main";
    std::string currentLogFilePath;
    Os::AppendOnlyFile file;
};

// Never destroyed: threads and exit paths may still log while static destructors run.
CoreLoggerState& state() {
    static CoreLoggerState* const instance = new CoreLoggerState();
    return *instance;
}

// Kept outside the mutex so that write can drop an entry below the level without waiting for
// another thread.
std::atomic<int> minimumLevel{CoreLogger::kDebug};

// Takes the main thread's id as an argument because write already holds the mutex on this path,
// and isMainThread would lock it again.
std::string threadLabel(std::uint32_t mainThreadId) {
    const std::uint32_t threadId = Os::ProcessIdentity::currentThreadId();
    if (threadId == mainThreadId) return "MainThread";
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(helperThreadLabelHash(threadId)));
    return text;
}

// Every entry stays one line: text from callers (requests, replies, UAPI dumps) cannot end it and
// start a forged entry, nor move the cursor on a console.
std::string escapeControlCharacters(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char character : text) {
        // char may be signed: without this conversion the bytes of non-ASCII UTF-8 letters, 0x80
        // and up, would be negative, fall below 0x20 and be escaped. As unsigned values they pass
        // unchanged.
        const auto byte = static_cast<unsigned char>(character);
        if (byte >= 0x20 && byte != 0x7f) {
            escaped += character;
        } else if (character == '\n') {
            escaped += "\\n";
        } else if (character == '\r') {
            escaped += "\\r";
        } else if (character == '\t') {
            escaped += "\\t";
        } else {
            // The remaining control bytes become four characters: ESC (0x1b) is written as \x1b.
            // Eight bytes hold that and the terminator.
            char code[8];
            std::snprintf(code, sizeof(code), "\\x%02x", byte);
            escaped += code;
        }
    }
    return escaped;
}

std::string formatLine(int level, const std::string& message, const std::string& sourceFile, int line,
                       std::uint32_t mainThreadId) {
    std::string text =
        "[" + CoreLogger::timestamp() + "] [" + CoreLogger::levelName(level) + "] [" + threadLabel(mainThreadId) + "] ";
    // An empty source file leaves out the whole part, line number included; callers without a
    // position pass "" and 0.
    if (!sourceFile.empty()) text += "[" + CoreLogger::getBaseName(sourceFile) + ":" + std::to_string(line) + "] ";
    return text + message;
}

// Makes the current time fit for a file name: "2026-12-11 02:28:38.123 EST" is cut to "2026-12-11
// 02:28:38" and becomes "2026-12-11_02-28-38". Cutting at the dot drops the zone along with the
// milliseconds.
std::string fileTime() {
    std::string text = CoreLogger::timestamp();
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos) text.erase(dot);
    for (char& character : text) {
        if (character == ' ') character = '_';
        if (character == ':') character = '-';
    }
    return text;
}

// The time goes down to seconds only, so the counter, raised at each rotation, is passed as well
// to tell apart files begun in the same second.
std::string newFilePath(const CoreLoggerState& current) {
    return current.logDirectory + "/" +
           LogFileRotation::fileName(current.processType, fileTime(), Os::ProcessIdentity::processId(),
                                     current.rotationCounter);
}

// US zone names stay abbreviated as the system shows them; everywhere else the numeric offset is clearer.
std::string zoneText(const std::tm& local) {
    struct UsZone {
        std::string_view abbreviation;
        long offsetSeconds;
    };
    static constexpr UsZone kUsZones[] = {{"EST", -5L * 3600}, {"EDT", -4L * 3600}, {"CST", -6L * 3600},
                                          {"CDT", -5L * 3600}, {"MST", -7L * 3600}, {"MDT", -6L * 3600},
                                          {"PST", -8L * 3600}, {"PDT", -7L * 3600}};
    const std::string_view abbreviation = local.tm_zone != nullptr ? local.tm_zone : "";
    // Name and offset must both match, because abbreviations are shared: CST at +8 hours is
    // China's zone and comes out as +0800, not as the US name.
    for (const UsZone& zone : kUsZones) {
        if (zone.abbreviation == abbreviation && zone.offsetSeconds == local.tm_gmtoff)
            return std::string(abbreviation);
    }
    const long offsetMinutes = local.tm_gmtoff / 60;
    // The sign is printed by itself, so hours and minutes are taken from a positive number: -12600
    // seconds is -210 minutes, and 210 / 60 and 210 % 60 give -0330.
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[32];
    std::snprintf(text, sizeof(text), "%c%02ld%02ld", offsetMinutes >= 0 ? '+' : '-', magnitude / 60, magnitude % 60);
    return text;
}

void openCurrentFile(CoreLoggerState& current) {
    current.file.open(current.currentLogFilePath, kLogFileMode);
    // The crash handler writes without this logger's lock, through its own descriptor on the same file.
    if (current.file.isOpen()) Os::CrashSignals::setReportFile(current.currentLogFilePath);
}

// Runs under the mutex before a line is appended, so the size tested does not include that line.
// If the size cannot be read there is no rotation, and writing goes on in the file already open.
void rotateIfNeeded(CoreLoggerState& current) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(current.currentLogFilePath, error);
    if (error || !LogFileRotation::needsRotation(size)) return;
    current.file.close();
    // Raised before newFilePath reads it. openCurrentFile below then also points the crash handler
    // at the new file.
    ++current.rotationCounter;
    current.currentLogFilePath = newFilePath(current);
    LogFileRotation::removeOldLogFiles(current.logDirectory, current.processType);
    openCurrentFile(current);
    if (!current.file.isOpen()) std::cerr << "Failed to reopen log file after rotation" << std::endl;
}

struct LogDirectoryChoice {
    std::string directory;
    // False for a directory that must not be written to; its path stays for the messages.
    bool usable = true;
};

// The helper runs as root: a shared temporary directory would let other users plant files or links
// where root writes, so as root only the configured directory is used, and only when nobody but root
// can change it or a directory above it.
LogDirectoryChoice chooseLogDirectory(bool isHelper) {
    // Must run without the mutex, since getHelperLogDirectory locks it. A helper that is not root
    // needs only a directory that can be created, and otherwise falls back to the temporary one.
    const bool root = Os::ProcessIdentity::runsAsRoot();
    if (isHelper) {
        std::string helperDirectory = CoreLogger::getHelperLogDirectory();
        std::string error;
        if (Os::DirectoryCreator::createPath(helperDirectory, kLogDirectoryMode, CoreLogger::kLogDirectoryGroup,
                                             error) &&
            (!root || Os::RootOnlyPath::check(helperDirectory, error))) {
            return {helperDirectory};
        }
        if (root) {
            std::cerr << "Cannot use the log directory " << helperDirectory << " (" << error
                      << "); no log file is written" << std::endl;
            // The path is kept although nothing is written there, so that init can name it in its
            // own messages.
            return {helperDirectory, false};
        }
        return {CoreLogger::getFallbackLogDirectory()};  // init creates it
    }
    if (root) {
        std::cerr << "No log directory for this process type while running as root; no log file is written"
                  << std::endl;
        // usable stays true here; init goes by the empty directory and opens nothing.
        return {};
    }
    return {CoreLogger::getFallbackLogDirectory()};
}

}  // namespace

void CoreLogger::setLogDirectory(const std::string& directory) {
    CoreLoggerState& current = state();
    const std::lock_guard lock(current.mutex);
    current.configuredDirectory = directory;
}

void CoreLogger::init(bool isHelper) {
    CoreLoggerState& current = state();
    std::unique_lock lock(current.mutex);
    // The thread that calls init is the one labelled MainThread from now on.
    current.mainThreadId = Os::ProcessIdentity::currentThreadId();
    current.processType = isHelper ? "helper" : "main";
    lock.unlock();  // the directory getters read the configured directory under the mutex
    const LogDirectoryChoice choice = chooseLogDirectory(isHelper);
    lock.lock();

    current.logDirectory = choice.directory;
    current.file.close();  // a second initialisation starts a new file
    if (!choice.directory.empty()) {
        // The result is not checked here: if the directory is missing the file does not open, and
        // that is reported below.
        if (choice.usable) createDirectories(choice.directory);
        current.currentLogFilePath = newFilePath(current);
        if (choice.usable) openCurrentFile(current);
    } else {
        current.currentLogFilePath.clear();
    }
    if (current.file.isOpen()) {
        // Appended directly rather than through write, which would lock the mutex again and escape
        // these line breaks.
        current.file.append("\n\n=== NEW SESSION: " + timestamp() + " ===\n" + "Process Type: " + current.processType +
                            "\n" + "Process ID: " + std::to_string(getProcessId()) + "\n\n");
    } else {
        std::cerr << "Failed to open log file: " << current.currentLogFilePath << std::endl;
    }
    const char* debugSetting = std::getenv("QUILLMERE_DEBUG");
    // The helper always echoes to the console; another process does so only when the variable is
    // exactly "1", so "true" leaves it off.
    current.debugEcho = isHelper || (debugSetting != nullptr && std::string_view(debugSetting) == "1");
    // Copied while the mutex is held, because the record must not be read after the unlock; info
    // below needs the mutex free.
    const bool opened = current.file.isOpen();
    const std::string path = current.currentLogFilePath;
    lock.unlock();

    if (opened) {
        info("Logging system initialized", kInitializedSourceFile, kInitializedSourceLine);
    } else {
        std::cerr << "Failed to initialize logging system. Could not open log file: " << path << std::endl;
    }
}

void CoreLogger::write(int level, const std::string& rawMessage, const std::string& sourceFile, int line) {
    if (level < minimumLevel.load(std::memory_order_relaxed)) return;
    // Callers log commands and configuration text; a key or token must never reach a file or the system log.
    const std::string message = escapeControlCharacters(SecretRedaction::redactSecretsInText(rawMessage));
    CoreLoggerState& current = state();
    const std::lock_guard lock(current.mutex);
    // Without a file the bare message, with no time or level, goes to standard output, and only
    // while echo is on.
    if (!current.file.isOpen()) {
        if (current.debugEcho) std::cout << message << std::endl;
        return;
    }
    rotateIfNeeded(current);
    const std::string text = formatLine(level, message, sourceFile, line, current.mainThreadId);
    current.file.append(text + '\n');
    // With echo off, a warning (2) still reaches standard output and an error (3) or critical
    // entry (4) standard error, while debug and info entries stay in the file.
    if (current.debugEcho || level >= kWarning) {
        std::ostream& console = level >= kError ? std::cerr : std::cout;
        console << text << std::endl;
    }
    if (level >= kCritical) Os::SystemLog::reportError(Os::SystemLog::Source::Helper, message);
}

void CoreLogger::debug(const std::string& message, const std::string& sourceFile, int line) {
    write(kDebug, message, sourceFile, line);
}
void CoreLogger::info(const std::string& message, const std::string& sourceFile, int line) {
    write(kInfo, message, sourceFile, line);
}
void CoreLogger::warning(const std::string& message, const std::string& sourceFile, int line) {
    write(kWarning, message, sourceFile, line);
}
void CoreLogger::error(const std::string& message, const std::string& sourceFile, int line) {
    write(kError, message, sourceFile, line);
}
void CoreLogger::critical(const std::string& message, const std::string& sourceFile, int line) {
    write(kCritical, message, sourceFile, line);
}

void CoreLogger::setLevel(int level) {
    // The new level already applies to the confirming line: after setLevel(kWarning) that INFO
    // entry is dropped. The number is stored as given; mapping odd values is left to the facade.
    minimumLevel.store(level, std::memory_order_relaxed);
    info("Log level set to: " + levelName(level), "", 0);
}

int CoreLogger::getLevel() { return minimumLevel.load(std::memory_order_relaxed); }

std::string CoreLogger::getCurrentLogFilePath() {
    CoreLoggerState& current = state();
    const std::lock_guard lock(current.mutex);
    return current.currentLogFilePath;
}

std::string CoreLogger::getLogDirectory() {
    CoreLoggerState& current = state();
    const std::lock_guard lock(current.mutex);
    return current.logDirectory;
}

std::string CoreLogger::timestamp() { return timestampAt(std::chrono::system_clock::now()); }

std::string CoreLogger::timestampAt(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    // What is left after the whole seconds: 38.123 s leaves 123. Printing three digits turns 7
    // into .007.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t clock = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    // localtime_r fills this local record; the one localtime shares could be overwritten by
    // another thread, and timestamps are also made without the mutex.
    localtime_r(&clock, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    // Starts on strftime's terminator, so the milliseconds follow the seconds directly.
    std::snprintf(text + length, sizeof(text) - length, ".%03d", static_cast<int>(milliseconds));
    return std::string(text) + " " + zoneText(local);
}

std::string CoreLogger::levelName(int level) {
    switch (level) {
        case kDebug:
            return "DEBUG";
        case kInfo:
            return "INFO";
        case kWarning:
            return "WARNING";
        case kError:
            return "ERROR";
        case kCritical:
            return "CRITICAL";
        default:
            return "UNKNOWN";
    }
}

void CoreLogger::endSession() {
    CoreLoggerState& current = state();
    const std::lock_guard lock(current.mutex);
    // With no open file this does nothing, so shutdown after endSession adds no second end mark.
    // Later entries take write's path for a closed file until init runs again.
    if (!current.file.isOpen()) return;
    current.file.append("\n=== SESSION END: " + timestamp() + " ===\n\n");
    current.file.close();
}

void CoreLogger::shutdown() { endSession(); }

std::string CoreLogger::getHelperLogDirectory() {
    CoreLoggerState& current = state();
    const std::lock_guard lock(current.mutex);
    return current.configuredDirectory.empty() ? std::string(kDefaultHelperLogDirectory) : current.configuredDirectory;
}

std::string CoreLogger::getFallbackLogDirectory() { return getTempDirectory() + "/Quillmere/logs"; }

std::string CoreLogger::getTempDirectory() {
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    // The lookup fails, for instance, when TMPDIR names something that is not a directory.
    return error ? std::string("/tmp") : directory.string();
}

bool CoreLogger::createDirectories(const std::string& path) {
    std::string error;
    return Os::DirectoryCreator::createPath(path, kLogDirectoryMode, kLogDirectoryGroup, error);
}

bool CoreLogger::fileExists(const std::string& path) {
    std::error_code error;
    // An error counts as absent, for instance when a parent directory may not be searched.
    return std::filesystem::exists(path, error);
}

std::uint64_t CoreLogger::getFileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // Zero stands for an empty file as well as for one whose size cannot be read.
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// Accepts both separators: src/Utils/CoreLogger gives CoreLogger, a name without a separator comes
// back whole, and a path ending in one gives an empty text.
std::string CoreLogger::getBaseName(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string CoreLogger::getBaseNameWithoutExtension(const std::string& path) {
    const std::string name = getBaseName(path);
    // Searched in the base name, so a dot in a directory name does not count. Only the last ending
    // goes: a.tar.gz gives a.tar, and .profile gives an empty text.
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool CoreLogger::isMainThread() {
    CoreLoggerState& current = state();
    const std::lock_guard lock(current.mutex);
    return Os::ProcessIdentity::currentThreadId() == current.mainThreadId;
}

long long CoreLogger::getProcessId() { return Os::ProcessIdentity::processId(); }

namespace {

// INFO needs no case of its own because the default yields it: 1, 7 and -1 all give 1, so
// coreLogSetLevel(-1) sets INFO.
int mappedLevel(int level) {
    switch (level) {
        case CoreLogger::kDebug:
        case CoreLogger::kWarning:
        case CoreLogger::kError:
        case CoreLogger::kCritical:
            return level;
        default:
            return CoreLogger::kInfo;
    }
}

void facadeWrite(int level, const char* message, const char* sourceFile, int line) {
    // Tested before the call below converts it, since a std::string must not be built from a null
    // pointer.
    if (message == nullptr) return;
    CoreLogger::write(level, message, sourceFile != nullptr ? sourceFile : "", line);
}

}  // namespace

void coreLogInit(int flag) { CoreLogger::init(flag != 0); }
void coreLogDebug(const char* message) { facadeWrite(CoreLogger::kDebug, message, nullptr, 0); }
void coreLogInfo(const char* message) { facadeWrite(CoreLogger::kInfo, message, nullptr, 0); }
void coreLogWarning(const char* message) { facadeWrite(CoreLogger::kWarning, message, nullptr, 0); }
void coreLogError(const char* message) { facadeWrite(CoreLogger::kError, message, nullptr, 0); }
void coreLogCritical(const char* message) { facadeWrite(CoreLogger::kCritical, message, nullptr, 0); }
void coreLogDebug(const char* message, const char* sourceFile, int line) {
    facadeWrite(CoreLogger::kDebug, message, sourceFile, line);
}
void coreLogInfo(const char* message, const char* sourceFile, int line) {
    facadeWrite(CoreLogger::kInfo, message, sourceFile, line);
}
void coreLogWarning(const char* message, const char* sourceFile, int line) {
    facadeWrite(CoreLogger::kWarning, message, sourceFile, line);
}
void coreLogError(const char* message, const char* sourceFile, int line) {
    facadeWrite(CoreLogger::kError, message, sourceFile, line);
}
void coreLogCritical(const char* message, const char* sourceFile, int line) {
    facadeWrite(CoreLogger::kCritical, message, sourceFile, line);
}
void coreLog(int level, const char* message, const char* sourceFile, int line) {
    facadeWrite(mappedLevel(level), message, sourceFile, line);
}
void coreLogSetLevel(int level) { CoreLogger::setLevel(mappedLevel(level)); }
// Mapped on the way out too, because CoreLogger::setLevel can store a number outside the range: 9
// is reported as 1.
int coreLogGetLevel() { return mappedLevel(CoreLogger::getLevel()); }

bool coreLogGetFilePath(char* buffer, int size) {
    if (buffer == nullptr || size < 1) return false;
    const std::string path = CoreLogger::getCurrentLogFilePath();
    // size counts the terminator, so a path of 20 characters needs 21. A longer path is refused
    // rather than cut, and the buffer stays untouched. An empty path, as before init, succeeds
    // with an empty text.
    if (path.size() >= static_cast<std::size_t>(size)) return false;
    path.copy(buffer, path.size());
    buffer[path.size()] = '\0';
    return true;
}
