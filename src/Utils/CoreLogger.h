#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The helper's process-wide logger: static functions over one state record. Lines go to a file in the
// helper's log directory (root-owned, default /var/log/quillmere), warnings and above also to the
// console, and critical messages also to the system log.
class CoreLogger {
public:
    static constexpr int kDebug = 0;
    static constexpr int kInfo = 1;
    static constexpr int kWarning = 2;
    static constexpr int kError = 3;
    static constexpr int kCritical = 4;

    static constexpr const char* kDefaultHelperLogDirectory = "/var/log/quillmere";
    // The program collects the helper's files through this group.
    static constexpr const char* kLogDirectoryGroup = "quillmere";

    // The helper's log directory; the helper's main sets it from --log-dir before init.
    static void setLogDirectory(const std::string& directory);

    static void init(bool isHelper);
    static void write(int level, const std::string& message, const std::string& sourceFile, int line);
    static void debug(const std::string& message, const std::string& sourceFile, int line);
    static void info(const std::string& message, const std::string& sourceFile, int line);
    static void warning(const std::string& message, const std::string& sourceFile, int line);
    static void error(const std::string& message, const std::string& sourceFile, int line);
    static void critical(const std::string& message, const std::string& sourceFile, int line);

    static void setLevel(int level);
    static int getLevel();
    static std::string getCurrentLogFilePath();
    static std::string getLogDirectory();
    // "2026-12-11 02:28:38.123 EST" or "... +0100": local time, milliseconds, zone.
    static std::string timestamp();
    static std::string timestampAt(std::chrono::system_clock::time_point time);
    static std::string levelName(int level);
    static void endSession();
    static void shutdown();

    static std::string getHelperLogDirectory();
    static std::string getFallbackLogDirectory();
    static std::string getTempDirectory();
    // Creates the path with its parents; a new last directory gets mode 0750 and kLogDirectoryGroup.
    static bool createDirectories(const std::string& path);

    static bool fileExists(const std::string& path);
    static std::uint64_t getFileSize(const std::string& path);
    static std::string getBaseName(const std::string& path);
    static std::string getBaseNameWithoutExtension(const std::string& path);
    static bool isMainThread();
    static long long getProcessId();
};

// Character-string facade. A null message makes every logging entry do nothing; a null source file counts
// as none. Level numbers other than 0, 2, 3 and 4 become 1 (INFO).
void coreLogInit(int flag);
void coreLogDebug(const char* message);
void coreLogInfo(const char* message);
void coreLogWarning(const char* message);
void coreLogError(const char* message);
void coreLogCritical(const char* message);
void coreLogDebug(const char* message, const char* sourceFile, int line);
void coreLogInfo(const char* message, const char* sourceFile, int line);
void coreLogWarning(const char* message, const char* sourceFile, int line);
void coreLogError(const char* message, const char* sourceFile, int line);
void coreLogCritical(const char* message, const char* sourceFile, int line);
void coreLog(int level, const char* message, const char* sourceFile, int line);
void coreLogSetLevel(int level);
int coreLogGetLevel();
bool coreLogGetFilePath(char* buffer, int size);
