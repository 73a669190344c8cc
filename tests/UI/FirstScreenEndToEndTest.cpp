// The first screen of the real program with its real helper and the real service, as each start finds the
// user's saved state: one program, started again after each change of that state. A start that needs nothing of
// the person stays in the tray until the tray icon is clicked.
#include <gtest/gtest.h>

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

}  // namespace
