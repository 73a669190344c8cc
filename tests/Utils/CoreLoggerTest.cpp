/*
 * Runs the logger inside the test process and checks what reaches the log file, the console
 * streams and the system log. The logger's state is process-wide, so the fixture opens a session
 * with setLogDirectory() and then init(), and ends it with shutdown(); tests that need another
 * directory shut down first and repeat that order. Console output is captured around the calls,
 * and the file is read back through the path the logger reports. Tests without the fixture check
 * thread hashes, time zones and the main process type, and two tests apply only when run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Os/ProcessIdentity.h"
#include "SampleSecrets.h"
#include "SyslogCapture.h"
#include "Utils/CoreLogger.h"
#include "Utils/HelperThreadLabel.h"
#include "Utils/LogFileRotation.h"
#include "support/ReadFile.h"

namespace {

namespace fs = std::filesystem;

const std::string kTimestamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z+-][A-Z0-9]{3,4})";

// A newline at the end of the text adds no empty last element, so the size can be used to count
// entries.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Each test gets a fresh directory and a fresh session of the process-wide logger.
class CoreLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillmere-corelogger-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // Only root exists at this point, so init() has to create the whole path below it.
        logDirectory = root + "/var/log/quillmere";
        CoreLogger::setLogDirectory(logDirectory);
        ::testing::internal::CaptureStdout();  // the helper echoes every line; keep test output readable
        CoreLogger::init(true);
        ::testing::internal::GetCapturedStdout();
    }

    void TearDown() override {
        // The session is closed before its directory goes. Tests that have already called
        // shutdown() call it a second time here, so a repeated call must do no harm.
        CoreLogger::shutdown();
        fs::remove_all(root);
    }

    // The path is asked for again on each call, so after a rotation this reads the new file. It
    // also works after shutdown(), when the path is still reported.
    std::string currentLog() const { return QuillmereTest::readTextFile(CoreLogger::getCurrentLogFilePath()); }

    // Compares only the start of the file name, so a file with another extension is counted too.
    std::vector<fs::path> filesWithPrefix(const std::string& prefix) const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(logDirectory)) {
            if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
        }
        return files;
    }

    std::string root;
    std::string logDirectory;
};

TEST_F(CoreLoggerTest, SessionStartsWithBannerAndInitialisationLineInANamedFile) {
    const std::string path = CoreLogger::getCurrentLogFilePath();
    // The name consists of the start time, the process id and a running number, which a rotation
    // raises by one.
    const std::regex name(logDirectory + R"(/quillmere_helper_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_)" +
                          std::to_string(Os::ProcessIdentity::processId()) + R"(_\d+\.log)");
    EXPECT_TRUE(std::regex_match(path, name)) << path;

    // The pattern is matched against the whole file, so a fresh session may contain the banner and
    // this one entry, and nothing else.
    const std::regex start("\n\n=== NEW SESSION: " + kTimestamp + " ===\nProcess Type: helper\nProcess ID: " +
                           std::to_string(Os::ProcessIdentity::processId()) + "\n\n\\[" + kTimestamp +
                           R"(\] \[INFO\] \[MainThread\] \[CoreLogger:118\] Logging system initialized\n)");
    EXPECT_TRUE(std::regex_match(currentLog(), start)) << currentLog();

    struct stat status {};
    ASSERT_EQ(stat(logDirectory.c_str(), &status), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, which must be clear. 0750
    // leaves full access to the owner, reading and entering to the group, and nothing to others.
    EXPECT_EQ(status.st_mode & 07777, 0750u);

    CoreLogger::shutdown();
    EXPECT_TRUE(std::regex_search(currentLog(), std::regex("\n=== SESSION END: " + kTimestamp + " ===\n\n$")));
}

TEST_F(CoreLoggerTest, LinesFollowTheLayout) {
    struct Case {
        const char* name;
        int level;
        std::string sourceFile;
        int line;
        std::string expectedTail;
    };
    // Both kinds of slash end a directory part, so "C:/x/y\\Foo.ext" is shown as Foo.ext on any
    // platform. A level that write() does not know keeps its entry under the name UNKNOWN, whereas
    // coreLog() turns the same 7 into INFO.
    const Case cases[] = {
        {"source with both separators", CoreLogger::kWarning, "C:/x/y\\Foo.ext", 42,
         "] [WARNING] [MainThread] [Foo.ext:42] message"},
        {"no source file drops the line number", CoreLogger::kError, "", 42, "] [ERROR] [MainThread] message"},
        {"bare file name", CoreLogger::kDebug, "Dispatcher.cpp", 7,
         "] [DEBUG] [MainThread] [Dispatcher.cpp:7] message"},
        {"unknown level", 7, "a/b.cpp", 1, "] [UNKNOWN] [MainThread] [b.cpp:1] message"},
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (const Case& testCase : cases) CoreLogger::write(testCase.level, "message", testCase.sourceFile, testCase.line);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();

    const std::vector<std::string> lines = linesOf(currentLog());
    ASSERT_GE(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The cases are the last entries of the file. A fresh session has 7 lines, counting the
        // banner's empty ones, so with 4 cases there are 11 and the first case is at index 11 - 4
        // + 0 = 7.
        const std::string& line = lines[lines.size() - std::size(cases) + i];
        EXPECT_TRUE(std::regex_match(line, std::regex("\\[" + kTimestamp + "\\].*"))) << line;
        EXPECT_TRUE(line.ends_with(cases[i].expectedTail)) << line;
    }
}

TEST_F(CoreLoggerTest, ControlCharactersAreEscapedSoThatEveryEntryStaysOneLine) {
    const std::size_t linesBefore = linesOf(currentLog()).size();
    ::testing::internal::CaptureStdout();
    // The text imitates a second entry after a line break and adds a terminal escape sequence.
    // Written out as visible escapes, the break cannot start a new line in the file, nor can the
    // sequence act on a terminal that shows it.
    CoreLogger::info("PING\n[2026-01-01 00:00:00.000 +0000] [CRITICAL] forged\r\x1b[2J\x7f\ttab", "", 0);
    const std::string console = ::testing::internal::GetCapturedStdout();

    const std::vector<std::string> lines = linesOf(currentLog());
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_TRUE(lines.back().ends_with(
        "] [INFO] [MainThread] PING\\n[2026-01-01 00:00:00.000 +0000] [CRITICAL] forged\\r\\x1b[2J\\x7f\\ttab"))
        << lines.back();
    // The console gets the escaped form as well, not the raw message.
    EXPECT_EQ(linesOf(console).size(), 1u) << console;
}

TEST(CoreLoggerThreadLabelTest, HashIsFnv1aOfTheThreadIdBytes) {
    // Fixed results pin down the hash, including which bytes of the id go in and in what order.
    // The first value has only 15 hex digits, because its leading digit is zero.
    EXPECT_EQ(helperThreadLabelHash(6700), 0x1b387964d5d6c1bULL);
    EXPECT_EQ(helperThreadLabelHash(1), 0xad2aca7747985764ULL);
}

TEST_F(CoreLoggerTest, OtherThreadsAreLabelledByTheirHash) {
    std::uint32_t workerId = 0;
    ::testing::internal::CaptureStdout();
    std::thread worker([&] {
        // The id has to be read on the worker itself, since the call reports the thread it runs
        // on.
        workerId = Os::ProcessIdentity::currentThreadId();
        CoreLogger::info("from worker", "", 0);
    });
    // After join() the worker's write to workerId is visible here, so a plain variable is enough.
    worker.join();
    ::testing::internal::GetCapturedStdout();
    std::ostringstream label;
    // std::hex adds no padding, so a hash with leading zeros gives a shorter label; the logger has
    // to print it the same way.
    label << "[0x" << std::hex << helperThreadLabelHash(workerId) << "] from worker";
    EXPECT_NE(currentLog().find(label.str()), std::string::npos) << currentLog();
}

TEST_F(CoreLoggerTest, ConcurrentWritersNeverMixLines) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 300;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                CoreLogger::info("writer " + std::to_string(t) + " line " + std::to_string(i), "w.cpp", i);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    ::testing::internal::GetCapturedStdout();
    int writerLines = 0;
    // Matching the whole line makes an entry fail when a piece of another one has slipped into it.
    // The source line is the loop counter, so it may have one to three digits.
    const std::regex layout(R"(\[.*\] \[INFO\] \[0x[0-9a-f]+\] \[w\.cpp:\d+\] writer \d line \d+)");
    for (const std::string& line : linesOf(currentLog())) {
        if (line.find("writer ") == std::string::npos) continue;
        ++writerLines;
        EXPECT_TRUE(std::regex_match(line, layout)) << line;
    }
    // 4 threads with 300 lines give 1200, so a lost entry is noticed as well as a torn one. That
    // many short lines stay far below the rotation size, which keeps them all in the one file that
    // currentLog() reads.
    EXPECT_EQ(writerLines, kThreads * kLinesPerThread);
}

TEST(CoreLoggerTimestampTest, ZoneIsAUsAbbreviationOrANumericOffset) {
    struct Case {
        const char* zone;
        const char* expected;
    };
    // 2026-07-01 12:00:00.045 UTC, in summer; and 2026-01-15 12:00:00.045 UTC, in winter.
    const auto summer =
        std::chrono::system_clock::time_point(std::chrono::seconds(1782907200)) + std::chrono::milliseconds(45);
    const auto winter =
        std::chrono::system_clock::time_point(std::chrono::seconds(1768478400)) + std::chrono::milliseconds(45);
    // Zones abroad show their offset and US zones their abbreviation. Los Angeles is 7 hours
    // behind UTC in summer, so 12:00 becomes 05:00 PDT; Kolkata is five and a half hours ahead, so
    // it becomes 17:30 +0530.
    const Case summerCases[] = {
        {"UTC", "2026-07-01 12:00:00.045 +0000"},
        {"Europe/Berlin", "2026-07-01 14:00:00.045 +0200"},
        {"America/Los_Angeles", "2026-07-01 05:00:00.045 PDT"},
        {"America/New_York", "2026-07-01 08:00:00.045 EDT"},
        {"Asia/Kolkata", "2026-07-01 17:30:00.045 +0530"},
        {"America/Sao_Paulo", "2026-07-01 09:00:00.045 -0300"},
        {"Asia/Shanghai", "2026-07-01 20:00:00.045 +0800"},  // also abbreviated "CST", but not the US zone
    };
    // In winter the same zones move by an hour: Berlin is at +0100 instead of +0200, so the offset
    // has to come from the given time and not from the present one.
    const Case winterCases[] = {
        {"America/Chicago", "2026-01-15 06:00:00.045 CST"},
        {"America/Denver", "2026-01-15 05:00:00.045 MST"},
        {"Europe/Berlin", "2026-01-15 13:00:00.045 +0100"},
    };
    const char* savedZone = std::getenv("TZ");
    // The text is copied because a later setenv() may invalidate the pointer that getenv()
    // returned. The pointer itself is then used only to tell whether the variable was set.
    const std::string saved = savedZone != nullptr ? savedZone : "";
    const auto check = [](const Case& testCase, std::chrono::system_clock::time_point time) {
        SCOPED_TRACE(testCase.zone);
        setenv("TZ", testCase.zone, 1);
        // The C library keeps the zone it has read, and tzset() makes it read TZ again.
        tzset();
        EXPECT_EQ(CoreLogger::timestampAt(time), testCase.expected);
    };
    for (const Case& testCase : summerCases) check(testCase, summer);
    for (const Case& testCase : winterCases) check(testCase, winter);
    // A variable that was not set is removed again instead of being set to an empty text, so later
    // tests find the environment as it was.
    if (savedZone != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(CoreLoggerTest, RotatesOnlyPastTenMebibytesIntoAFileWithoutBanner) {
    const std::string firstPath = CoreLogger::getCurrentLogFilePath();
    // The file is brought to exactly the limit, which is not yet above it. The size is checked
    // before an entry is written, so the first message still goes into this file and pushes it
    // past the limit, and the second one causes the rotation.
    fs::resize_file(firstPath, LogFileRotation::kRotateAboveBytes);
    ::testing::internal::CaptureStdout();
    CoreLogger::info("still the first file", "", 0);
    EXPECT_EQ(CoreLogger::getCurrentLogFilePath(), firstPath);
    CoreLogger::info("first line of the second file", "", 0);
    ::testing::internal::GetCapturedStdout();

    const std::string secondPath = CoreLogger::getCurrentLogFilePath();
    ASSERT_NE(secondPath, firstPath);
    // A match result holds iterators into the searched string, so it may be used only as long as
    // firstPath lives and stays unchanged.
    const std::smatch firstNumber = [&] {
        std::smatch match;
        std::regex_search(firstPath, match, std::regex(R"(_(\d+)\.log$)"));
        return match;
    }();
    // A file ending in _1.log is followed by one ending in _2.log.
    EXPECT_TRUE(secondPath.ends_with("_" + std::to_string(std::stoi(firstNumber[1]) + 1) + ".log")) << secondPath;
    EXPECT_TRUE(QuillmereTest::readTextFile(firstPath).ends_with("] [INFO] [MainThread] still the first file\n"));
    const std::vector<std::string> secondLines = linesOf(QuillmereTest::readTextFile(secondPath));
    // The single line shows that a rotated file continues the session without a banner of its own.
    ASSERT_EQ(secondLines.size(), 1u);
    EXPECT_TRUE(secondLines[0].ends_with("] [INFO] [MainThread] first line of the second file"));
}

TEST_F(CoreLoggerTest, RotationKeepsTheNewest29HelperFilesAndLeavesOthersAlone) {
    // File i is i seconds younger than file 0, and all 40 are older than the current log. Sorted
    // by name, number 9 would come after number 39, so only an order by time gives the result
    // expected below.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 40; ++i) {
        const std::string name = logDirectory + "/quillmere_helper_2026-01-01_00-00-00_1_" + std::to_string(i) + ".log";
        std::ofstream(name) << i;
        fs::last_write_time(name, past + std::chrono::seconds(i));
    }
    // These are a day older than the numbered files, so they would be the first to go if they were
    // counted. Each differs from a helper log in its prefix or its extension.
    const std::vector<std::string> bystanders = {"quillmere_main_2026-01-01_00-00-00_1_1.log", "other.log",
                                                 "quillmere_helper_notes.txt"};
    for (const std::string& name : bystanders) {
        std::ofstream(logDirectory + "/" + name) << "keep";
        fs::last_write_time(logDirectory + "/" + name, past - std::chrono::hours(24));
    }
    const std::string rotatedPath = CoreLogger::getCurrentLogFilePath();
    // One byte above the limit is enough to make the next message rotate.
    fs::resize_file(rotatedPath, LogFileRotation::kRotateAboveBytes + 1);
    ::testing::internal::CaptureStdout();
    CoreLogger::info("after rotation", "", 0);
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(filesWithPrefix("quillmere_helper_2026-01-01").size(), 28u);  // with the rotated file: 29 kept
    EXPECT_TRUE(fs::exists(rotatedPath));
    EXPECT_TRUE(fs::exists(logDirectory + "/quillmere_helper_2026-01-01_00-00-00_1_39.log"));
    // There are 41 finished helper logs, the 40 numbered ones and the one just rotated, which is
    // the newest. Keeping 29 leaves room for 28 numbered files, 12 to 39, so number 11 is the
    // youngest one removed.
    EXPECT_FALSE(fs::exists(logDirectory + "/quillmere_helper_2026-01-01_00-00-00_1_11.log"));
    EXPECT_TRUE(fs::exists(logDirectory + "/quillmere_helper_2026-01-01_00-00-00_1_12.log"));
    for (const std::string& name : bystanders) EXPECT_TRUE(fs::exists(logDirectory + "/" + name)) << name;
    EXPECT_EQ(filesWithPrefix("quillmere_helper_").size(), 31u);  // 29 kept, the new file, the .txt
}

TEST_F(CoreLoggerTest, HelperEchoesWarningsToStdoutAndErrorsToStderr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CoreLogger::debug("debug line", "", 0);
    CoreLogger::warning("warning line", "", 0);
    CoreLogger::error("error line", "", 0);
    CoreLogger::critical("critical line", "", 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("] [DEBUG] [MainThread] debug line\n"), std::string::npos);
    EXPECT_NE(out.find("] [WARNING] [MainThread] warning line\n"), std::string::npos);
    // An error goes to standard error alone, so a reader of both streams does not see it twice.
    EXPECT_EQ(out.find("error line"), std::string::npos);
    EXPECT_NE(err.find("] [ERROR] [MainThread] error line\n"), std::string::npos);
    EXPECT_NE(err.find("] [CRITICAL] [MainThread] critical line\n"), std::string::npos);
}

TEST_F(CoreLoggerTest, OnlyCriticalMessagesReachTheSystemLogAsBareRedactedText) {
    SyslogCapture syslog;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CoreLogger::warning("warning message", "a.cpp", 1);
    CoreLogger::error("error message", "a.cpp", 2);
    CoreLogger::critical("critical message with Bearer abc", "a.cpp", 3);
    // A level beyond the known ones is treated as info, not as something worse than critical, so
    // this message must not show up in the system log.
    coreLog(9, "mapped to info", nullptr, 0);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();

    const std::vector<std::string> received = syslog.receive();
    ASSERT_EQ(received.size(), 1u);
    // The entry carries the syslog header and the message only: no level, thread or source. The
    // day of the month is padded with a space when it has one digit, hence the choice of space or
    // digit there.
    const std::regex entry(R"(<27>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ QuillmereHelper\[)" +
                           std::to_string(Os::ProcessIdentity::processId()) +
                           R"(\]: critical message with Bearer \(redacted\))");
    EXPECT_TRUE(std::regex_match(received[0], entry)) << received[0];
}

TEST_F(CoreLoggerTest, NoSecretOfConfUapiOrTokenSurvivesALoggedLine) {
    // One key has spaces around its equals sign and the other has none, so redaction has to
    // recognise both ways of writing it.
    const std::string conf = "[Interface]\nPrivateKey = " + SampleSecrets::kBase64Key +
                             "\n[Peer]\nPresharedKey=" + SampleSecrets::kBase64Key;
    const std::string uapi =
        "set=1\nprivate_key=" + SampleSecrets::kHexKey + "\npublic_key=abcd\npreshared_key=" + SampleSecrets::kHexKey;
    ::testing::internal::CaptureStdout();
    CoreLogger::info("Writing configuration:\n" + conf, "a.cpp", 1);
    CoreLogger::debug("UAPI request: " + uapi, "a.cpp", 2);
    CoreLogger::info(R"(Frame {"type":"auth","sessionToken":"opaque","jwt":")" + SampleSecrets::kWebToken + "\"}",
                     "a.cpp", 3);
    CoreLogger::info("Header Authorization: Bearer " + SampleSecrets::kWebToken, "a.cpp", 4);
    const std::string echoed = ::testing::internal::GetCapturedStdout();

    // The file and the console are checked alike, because redaction must come before the text is
    // passed to either of them.
    for (const std::string& text : {currentLog(), echoed}) {
        EXPECT_EQ(text.find(SampleSecrets::kBase64Key), std::string::npos);
        EXPECT_EQ(text.find(SampleSecrets::kHexKey), std::string::npos);
        EXPECT_EQ(text.find("eyJhbGci"), std::string::npos);
        EXPECT_EQ(text.find("opaque"), std::string::npos);
    }
    // A public key is no secret and has to stay readable. It stands between the two secret values,
    // so this also shows that redaction ends with the value and does not swallow the fields that
    // follow.
    EXPECT_NE(currentLog().find("public_key=abcd"), std::string::npos);
}

TEST_F(CoreLoggerTest, FacadeMapsLevelsAndIgnoresNullMessages) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    coreLog(7, "level seven", "src/x.cpp", 5);
    coreLogWarning("no source");
    // A null message produces no entry at all, not an empty one or the text "(null)".
    coreLogInfo(nullptr);
    coreLog(2, nullptr, "src/x.cpp", 1);
    // Without a source file the line number 9 is dropped too, as in a call with an empty source.
    coreLogError("with null source", nullptr, 9);
    // Levels outside the known range, above or below, set the minimum to info. The change is
    // itself logged as "Log level set to: INFO".
    coreLogSetLevel(9);
    EXPECT_EQ(CoreLogger::getLevel(), CoreLogger::kInfo);
    CoreLogger::debug("dropped below the minimum level", "", 0);
    CoreLogger::setLevel(-3);
    EXPECT_EQ(coreLogGetLevel(), CoreLogger::kInfo);
    // The level belongs to the process-wide logger, and other tests expect their debug lines to be
    // written, so the debug level is put back.
    CoreLogger::setLevel(CoreLogger::kDebug);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();

    const std::string log = currentLog();
    EXPECT_NE(log.find("] [INFO] [MainThread] [x.cpp:5] level seven\n"), std::string::npos);
    EXPECT_NE(log.find("] [WARNING] [MainThread] no source\n"), std::string::npos);
    EXPECT_NE(log.find("] [ERROR] [MainThread] with null source\n"), std::string::npos);
    EXPECT_NE(log.find("] [INFO] [MainThread] Log level set to: INFO\n"), std::string::npos);
    EXPECT_EQ(log.find("dropped below"), std::string::npos);
    EXPECT_EQ(log.find("(null)"), std::string::npos);
}

TEST_F(CoreLoggerTest, FilePathIsCopiedOnlyIntoABufferThatHoldsIt) {
    const std::string path = CoreLogger::getCurrentLogFilePath();
    // One byte more than the path's length leaves room for the terminating null, which makes this
    // the smallest buffer that is accepted.
    std::vector<char> exact(path.size() + 1, 'x');
    EXPECT_TRUE(coreLogGetFilePath(exact.data(), static_cast<int>(exact.size())));
    EXPECT_EQ(std::string(exact.data()), path);

    // This buffer lacks just the byte for the terminator. The call fails and leaves the first byte
    // alone, so a caller never gets a path that is cut short.
    std::vector<char> tooSmall(path.size(), 'x');
    EXPECT_FALSE(coreLogGetFilePath(tooSmall.data(), static_cast<int>(tooSmall.size())));
    EXPECT_EQ(tooSmall.front(), 'x');
    EXPECT_FALSE(coreLogGetFilePath(nullptr, 100));
    EXPECT_FALSE(coreLogGetFilePath(exact.data(), 0));
}

TEST_F(CoreLoggerTest, AfterShutdownMessagesAreEchoedBareOnly) {
    CoreLogger::shutdown();
    // The text is taken after shutdown(), so it already includes the line that ends the session.
    const std::string endedLog = currentLog();
    ::testing::internal::CaptureStdout();
    CoreLogger::error("late message", "a.cpp", 1);
    // With no session open, even an error goes to standard output, without time, level or source.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "late message\n");
    EXPECT_EQ(currentLog(), endedLog);
}

TEST(CoreLoggerMainProcessTest, EchoOfLowLevelsFollowsQuillmereDebug) {
    char pattern[] = "/tmp/quillmere-corelogger-main-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    setenv("TMPDIR", pattern, 1);  // where an unprivileged run keeps its files
    // Only the exact text "1" turns on the echo of info lines; "true" has the same effect as "0".
    for (const char* setting : {"0", "true", "1"}) {
        SCOPED_TRACE(setting);
        setenv("QUILLMERE_DEBUG", setting, 1);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        CoreLogger::init(false);
        CoreLogger::info("info line", "", 0);
        CoreLogger::warning("warning line", "", 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        CoreLogger::shutdown();
        EXPECT_EQ(out.find("info line") != std::string::npos, std::string_view(setting) == "1") << out;
        if (Os::ProcessIdentity::runsAsRoot()) {
            // No root-owned place for this process type: no file, and no shared temporary directory either.
            EXPECT_TRUE(CoreLogger::getCurrentLogFilePath().empty());
            EXPECT_NE(err.find("no log file is written"), std::string::npos) << err;
        } else {
            EXPECT_TRUE(CoreLogger::getCurrentLogFilePath().starts_with(std::string(pattern) + "/Quillmere/logs/"));
            // A warning is echoed under all three settings, so the variable affects only the
            // levels below it.
            EXPECT_NE(out.find("warning line"), std::string::npos) << out;
        }
    }
    unsetenv("QUILLMERE_DEBUG");
    unsetenv("TMPDIR");
    fs::remove_all(pattern);
}

TEST_F(CoreLoggerTest, AsRootAnUnusableDirectoryNeverFallsBackToTheTemporaryDirectory) {
    if (!Os::ProcessIdentity::runsAsRoot()) GTEST_SKIP() << "needs root";
    // Ends the session that SetUp opened, so that init() below starts a new one in the other
    // directory.
    CoreLogger::shutdown();
    // A regular file stands where a directory is needed, so creating "logs" below it fails even
    // for root, whom permission bits would not stop.
    const std::string blocker = root + "/not-a-directory";
    std::ofstream(blocker) << "x";
    CoreLogger::setLogDirectory(blocker + "/logs");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CoreLogger::init(true);
    CoreLogger::info("nowhere to go", "", 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("Cannot use the log directory " + blocker + "/logs"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to initialize logging system. Could not open log file: " + blocker + "/logs/"),
              std::string::npos)
        << err;
    // Without a file the message is still echoed, in the same bare form as after shutdown().
    EXPECT_EQ(out, "nowhere to go\n");
    EXPECT_FALSE(fs::exists(CoreLogger::getFallbackLogDirectory() + "/" +
                            fs::path(CoreLogger::getCurrentLogFilePath()).filename().string()));
}

TEST_F(CoreLoggerTest, AsRootALogDirectoryOthersCouldChangeIsNeverWrittenTo) {
    if (!Os::ProcessIdentity::runsAsRoot()) GTEST_SKIP() << "needs root";
    struct Case {
        const char* name;
        std::string directory;
        std::string prepared;  // made before, with the mode below
        mode_t mode;
    };
    // In the first case the log directory itself is open to everyone. In the second its parent is,
    // and whoever can write to the parent could replace the directory below it, so that has to be
    // refused as well.
    const Case cases[] = {
        {"writable by others", root + "/open/logs", root + "/open/logs", 0777},
        {"below a directory others can write to", root + "/shared/logs", root + "/shared", 0777},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CoreLogger::shutdown();
        // The umask reduces the mode of a newly created directory, so the mode wanted here is set
        // by a separate chmod.
        fs::create_directories(testCase.prepared);
        ::chmod(testCase.prepared.c_str(), testCase.mode);
        CoreLogger::setLogDirectory(testCase.directory);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        CoreLogger::init(true);
        CoreLogger::info("must not reach a file", "", 0);
        ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_NE(err.find("Cannot use the log directory " + testCase.directory), std::string::npos) << err;
        // The first directory exists beforehand and has to stay empty; the second may or may not
        // have been created, but must not contain a file.
        EXPECT_FALSE(fs::exists(testCase.directory) && !fs::is_empty(testCase.directory));
    }
}

}  // namespace
