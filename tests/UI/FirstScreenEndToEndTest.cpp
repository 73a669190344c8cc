// The first screen of the real program with its real helper and the real service, as each start finds the
// user's saved state: one program, started again after each change of that state. A start that needs nothing of
// the person stays in the tray until the tray icon is clicked. And what the start-up sets up for the whole run: the
// TLS back end, and the crash lines a fault leaves in the log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "NatLab.h"
#include "ProgramLabFixture.h"

namespace {

using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

class FirstScreenEndToEndTest : public QuillmereTest::ProgramLabFixture {
protected:
    void SetUp() override {
        ProgramLabFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        program = addLoneProgram(lab, "first-screen");
        ASSERT_NE(program, nullptr);
        startStandInDesktop(*program);
    }

    bool shows(const std::string& text) {
        return waitUntil([&] { return !windowText(*program, text).empty(); }, kStartLimit);
    }

    // Rewrites the saved mode while the program is not running; an empty mode removes it.
    void saveMode(const std::string& mode) {
        const std::string settings = readTextFile(program->settingsFile());
        const std::string rest = std::regex_replace(settings, std::regex("deviceMode=[^\n]*\n"), "");
        const std::string written = mode.empty() ? rest
                                                 : std::regex_replace(rest, std::regex("\\[General\\]\n"),
                                                                      "[General]\ndeviceMode=" + mode + "\n");
        std::ofstream(program->settingsFile(), std::ios::trunc) << written;
    }

    // Starts the program while its helper is down: the helper's start-up screen says so and offers Retry, in place
    // of the first screen, until the helper is back and Retry is pressed.
    void startWithoutHelper(const std::string& firstScreen) {
        stopHelper(*program);
        ASSERT_FALSE(HasFatalFailure());
        launchProgram(*program);
        ASSERT_TRUE(shows("Failed to connect to the helper service.")) << lastWindowUseOutput() << logs(*program);
        // And why: the helper's socket went with it.
        EXPECT_FALSE(windowText(*program, program->helper.socketPath + " is missing").empty()) << lastWindowUseOutput();
        EXPECT_FALSE(windowText(*program, "Startup Error").empty()) << lastWindowUseOutput();
        EXPECT_EQ(windowText(*program, firstScreen), "");
        startHelper(*program);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitUntil([&] { return pressButton(*program, "Retry"); }, kStartLimit)) << lastWindowUseOutput();
    }

    NatLab lab;
    QuillmereTest::LabProgram* program = nullptr;
};

TEST_F(FirstScreenEndToEndTest, EachStartShowsTheScreenTheSavedStateCallsFor) {
    startProgram(*program);
    ASSERT_TRUE(shows("Get Started")) << "a fresh user is welcomed\n" << lastWindowUseOutput() << logs(*program);
    ASSERT_TRUE(signIn(*program, "returning@lab.test")) << serviceLog();

    struct Row {
        const char* state;
        const char* mode;  // nullptr: no mode saved
        bool helperReady;
        const char* shown;
        bool windowComesUp;
    };
    const Row rows[] = {
        {"signed in, no mode chosen", nullptr, true, "Setup as Client", true},
        {"signed in as a client", "client", true, "Your Devices", false},
        {"signed in as a server", "server", true, "Connected devices", false},
        {"signed in as a client, helper not ready", "client", false, "Your Devices", true},
    };
    const std::string firstScreenChosen = "UIController::showInitialScreen: onboardingComplete=";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        stopProgram(*program);
        saveMode(row.mode ? row.mode : "");
        const size_t earlierChoices = timesInLog(*program, firstScreenChosen);
        if (row.helperReady) {
            startProgram(*program);
        } else {
            startWithoutHelper(row.shown);
            ASSERT_FALSE(HasFatalFailure());
        }
        if (!row.windowComesUp) {
            ASSERT_TRUE(
                waitUntil([&] { return timesInLog(*program, firstScreenChosen) > earlierChoices; }, kStartLimit))
                << logs(*program);
            EXPECT_EQ(windowText(*program, row.shown), "") << "the window came up by itself";
            ASSERT_TRUE(waitUntil([&] { return clickTrayIcon(*program); }, kStartLimit))
                << readTextFile(program->desktopOutput);
        }
        EXPECT_TRUE(shows(row.shown)) << lastWindowUseOutput() << logs(*program);
    }

    stopProgram(*program);
    std::filesystem::remove(program->dataDirectory() + "/session/tokens.json");
    startProgram(*program);
    EXPECT_TRUE(shows("Create Account or Sign In")) << "signed out\n" << lastWindowUseOutput();
}

TEST_F(FirstScreenEndToEndTest, TheStartUpSetsUpTlsAndAnalyticsOnceAndACrashLeavesItsLinesInTheLog) {
    // No core file of the crash: the program inherits this limit, and the lab leaves nothing behind.
    rlimit ownCoreLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &ownCoreLimit), 0);
    const rlimit noCore{0, ownCoreLimit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    launchProgram(*program);
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &ownCoreLimit), 0);
    ASSERT_TRUE(waitUntil([&] { return timesInLog(*program, "Start-up: the first screen is up") == 1; }, kStartLimit))
        << logs(*program);
    EXPECT_EQ(timesInLog(*program, "TLS backend: openssl"), 1u) << "the back end is chosen once, at start-up";
    EXPECT_EQ(timesInLog(*program, "MainApp: Analytics environment set from login backend selection: production"), 1u);

    // To the window's thread, as a fault there would be: a signal sent to the process may land on any of its threads.
    ASSERT_EQ(::syscall(SYS_tgkill, program->programPid, program->programPid, SIGSEGV), 0);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return ended(program->programPid, &status); }, kStartLimit)) << logs(*program);
    program->programPid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "wait status " << status;

    const std::string log = programLog(*program);
    EXPECT_NE(log.find("[CRITICAL] [MainThread] [CrashHandler:79] Application crashed: SIGSEGV (Segmentation fault)\n"),
              std::string::npos)
        << log;
    const auto backtrace = log.find("Backtrace for crash (SIGSEGV (Segmentation fault)):\n");
    ASSERT_NE(backtrace, std::string::npos) << log;
    // The frames name the program's own functions: the first is the one that takes the trace.
    EXPECT_NE(log.find("\n0: ", backtrace), std::string::npos) << log.substr(backtrace);
    EXPECT_NE(log.find("CrashSignals14writeBacktrace", backtrace), std::string::npos) << log.substr(backtrace);
    const std::string output = readTextFile(program->programOutput());
    const auto block = output.find("==== CRASH BACKTRACE ====\nReason: SIGSEGV (Segmentation fault)\n0: ");
    ASSERT_NE(block, std::string::npos) << output;
    EXPECT_NE(output.find("=========================\n", block), std::string::npos) << output.substr(block);
}

}  // namespace
