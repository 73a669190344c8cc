// The device settings in the real program with its real helper, driven through AT-SPI: "Prevent Sleep" takes
// and gives back logind's inhibitor lock (a stand-in logind on the program's own system bus) and "Open at
// Login" writes and removes the desktop's autostart entry.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
