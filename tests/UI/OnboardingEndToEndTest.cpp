// A newcomer's road in the real program with its real helper and the real service over TLS, driven through
// AT-SPI as a person or a screen reader drives it: the welcome, sign-in through the browser and the
// quillmere://auth link of a second start, the choice of mode, and sign-out from the window.
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include "NatLab.h"
#include "ProgramLabFixture.h"

namespace {

using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

class OnboardingEndToEndTest : public QuillmereTest::ProgramLabFixture {
protected:
    static constexpr const char* kEmail = "newcomer@lab.test";

    void SetUp() override {
        ProgramLabFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        program = addLoneProgram(lab, "newcomer");
        ASSERT_NE(program, nullptr);
        startProgram(*program);
    }

    bool shows(const std::string& text) {
        return waitUntil([&] { return !windowText(*program, text).empty(); }, kStartLimit);
    }

    NatLab lab;
    QuillmereTest::LabProgram* program = nullptr;
};

TEST_F(OnboardingEndToEndTest, ANewcomerSignsInChoosesAModeAndSignsOutAndAReplayedLinkChangesNothing) {
    ASSERT_TRUE(shows("Welcome to")) << lastWindowUseOutput() << logs(*program);
    ASSERT_TRUE(signIn(*program, kEmail)) << serviceLog();
    ASSERT_TRUE(shows("Setup as Client")) << lastWindowUseOutput();
    const std::string person = signedInUserId(*program);

    // The link of a finished sign-in, handed over again, is refused and its token never logged.
    EXPECT_EQ(startAgainWith(*program, lastSignInLink()), 0);
    ASSERT_TRUE(waitUntil(
        [&] { return programLog(*program).find("refused a quillmere://auth link") != std::string::npos; }, kStartLimit))
        << logs(*program);
    const std::string token = QUrlQuery(QUrl(QString::fromStdString(lastSignInLink())))
                                  .queryItemValue("token", QUrl::FullyDecoded)
                                  .toStdString();
    EXPECT_EQ(programLog(*program).find(token), std::string::npos);
    EXPECT_EQ(signedInUserId(*program), person);

    ASSERT_TRUE(chooseMode(*program, "client"));
    ASSERT_TRUE(
        waitUntil([&] { return readTextFile(program->settingsFile()).find("deviceMode=client") != std::string::npos; },
                  kStartLimit));
    // Sign-out lives in the settings, opened from the device list's bottom bar.
    ASSERT_TRUE(waitUntil([&] { return pressButton(*program, "Settings"); }, kStartLimit)) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*program, "Sign Out"); }, kStartLimit)) << lastWindowUseOutput();
    EXPECT_TRUE(shows("Create Account or Sign In")) << lastWindowUseOutput();
    EXPECT_TRUE(waitUntil([&] { return signedInUserId(*program).empty(); }, kStartLimit));
    EXPECT_EQ(readTextFile(program->settingsFile()).find("deviceMode="), std::string::npos);
}

}  // namespace
