// The device settings in the real program with its real helper, driven through AT-SPI: "Prevent Sleep" takes
// and gives back logind's inhibitor lock (a stand-in logind on the program's own system bus), "Open at
// Login" writes and removes the desktop's autostart entry, and "Server Mode" changes the device's mode only
// once its prompt is confirmed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "NatLab.h"
#include "ProgramLabFixture.h"

namespace {

using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

class DeviceSettingsEndToEndTest : public QuillmereTest::ProgramLabFixture {
protected:
    void SetUp() override {
        ProgramLabFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        program = addLoneProgram(lab, "settings");
        ASSERT_NE(program, nullptr);
        startStandInLogind(*program);
        ASSERT_FALSE(HasFatalFailure());
        startProgram(*program);
    }

    // Presses until the press is taken: the page may still be changing when the first one arrives.
    bool press(const std::string& label) {
        return waitUntil([&] { return pressButton(*program, label); }, kStartLimit);
    }

    bool shows(const std::string& text) {
        return waitUntil([&] { return !windowText(*program, text).empty(); }, kStartLimit);
    }

    bool gone(const std::string& text) {
        return waitUntil([&] { return windowText(*program, text).empty(); }, kStartLimit);
    }

    // The public key of the program's server tunnel; "" while no tunnel runs.
    std::string serverTunnelKey() {
        std::istringstream line(run(program->networkNamespace, {"wg", "show", "all", "public-key"}).output);
        std::string interface, key;
        line >> interface >> key;
        return key;
    }

    // Flips "Server Mode" and answers its prompt with the button.
    void answerModePrompt(const std::string& prompt, const std::string& answer) {
        ASSERT_TRUE(waitUntil([&] { return clickSwitch(*program, "Server Mode"); }, kStartLimit))
            << lastWindowUseOutput();
        ASSERT_TRUE(shows(prompt)) << lastWindowUseOutput();
        EXPECT_EQ(switchPosition(*program, "Server Mode"), prompt == "Switch to Server Mode?" ? "off" : "on")
            << "the switch moved before the prompt was answered";
        ASSERT_TRUE(press(answer)) << lastWindowUseOutput();
        ASSERT_TRUE(gone(prompt)) << lastWindowUseOutput();
    }

    // Waits until the mode change has ended and the switch is back, in the position of the new mode.
    bool modeSwitchShows(const std::string& position) {
        return waitUntil([&] { return switchPosition(*program, "Server Mode") == position; }, kStartLimit);
    }

    NatLab lab;
    QuillmereTest::LabProgram* program = nullptr;
};

TEST_F(DeviceSettingsEndToEndTest, PreventSleepHoldsTheInhibitorAndOpenAtLoginIsTheAutostartEntry) {
    ASSERT_TRUE(signIn(*program, "sleeper@lab.test")) << serviceLog();
    ASSERT_TRUE(chooseMode(*program, "client"));
    ASSERT_TRUE(press("Settings")) << lastWindowUseOutput() << logs(*program);
    ASSERT_TRUE(waitUntil([&] { return !windowText(*program, "Prevent Sleep").empty(); }, kStartLimit))
        << lastWindowUseOutput();
    EXPECT_EQ(heldInhibitorLocks(*program), "");

    ASSERT_TRUE(press("Prevent Sleep")) << lastWindowUseOutput();
    EXPECT_TRUE(waitUntil([&] { return heldInhibitorLocks(*program) == "sleep:idle block\n"; }, kStartLimit))
        << heldInhibitorLocks(*program) << logs(*program);
    EXPECT_TRUE(
        waitUntil([&] { return readTextFile(program->settingsFile()).find("preventSleep=true") != std::string::npos; },
                  kStartLimit));
    ASSERT_TRUE(press("Prevent Sleep")) << lastWindowUseOutput();
    EXPECT_TRUE(waitUntil([&] { return heldInhibitorLocks(*program).empty(); }, kStartLimit))
        << heldInhibitorLocks(*program);

    const std::string entry = program->home + "/.config/autostart/quillmere.desktop";
    ASSERT_TRUE(press("Open at Login")) << lastWindowUseOutput();
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(entry); }, kStartLimit)) << logs(*program);
    ASSERT_TRUE(press("Open at Login")) << lastWindowUseOutput();
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(entry); }, kStartLimit)) << logs(*program);
}

TEST_F(DeviceSettingsEndToEndTest, ServerModeChangesOnlyWhenConfirmedAndStartingFreshGivesANewServerKey) {
    ASSERT_TRUE(signIn(*program, "switcher@lab.test")) << serviceLog();
    ASSERT_TRUE(chooseMode(*program, "client"));
    ASSERT_TRUE(press("Settings")) << lastWindowUseOutput() << logs(*program);

    answerModePrompt("Switch to Server Mode?", "Cancel");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(switchPosition(*program, "Server Mode"), "off");
    EXPECT_EQ(timesInLog(*program, "Operation mode changing"), 0u) << logs(*program);
    EXPECT_EQ(serverTunnelKey(), "");

    answerModePrompt("Switch to Server Mode?", "Switch");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(modeSwitchShows("on")) << lastWindowUseOutput() << logs(*program);
    ASSERT_TRUE(waitUntil([&] { return !serverTunnelKey().empty(); }, kStartLimit)) << logs(*program);
    const std::string firstKey = serverTunnelKey();
    EXPECT_TRUE(
        waitUntil([&] { return readTextFile(program->settingsFile()).find("deviceMode=server") != std::string::npos; },
                  kStartLimit));
    ASSERT_TRUE(press("Back")) << lastWindowUseOutput();
    ASSERT_TRUE(shows("Connected devices")) << "the server's home\n" << lastWindowUseOutput();

    // Back to client mode, then to server mode again with a fresh start.
    ASSERT_TRUE(press("Settings")) << lastWindowUseOutput();
    answerModePrompt("Switch to Client Mode?", "Switch");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(modeSwitchShows("off")) << lastWindowUseOutput() << logs(*program);
    EXPECT_TRUE(waitUntil([&] { return serverTunnelKey().empty(); }, kStartLimit)) << logs(*program);
    ASSERT_TRUE(waitUntil([&] { return clickSwitch(*program, "Reset server identity"); }, kStartLimit))
        << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return switchPosition(*program, "Reset server identity") == "on"; }, kStartLimit));
    answerModePrompt("Switch to Server Mode?", "Switch");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(modeSwitchShows("on")) << lastWindowUseOutput() << logs(*program);
    ASSERT_TRUE(waitUntil([&] { return !serverTunnelKey().empty(); }, kStartLimit)) << logs(*program);
    EXPECT_NE(serverTunnelKey(), firstKey) << "starting fresh kept the server's key";
}

}  // namespace
