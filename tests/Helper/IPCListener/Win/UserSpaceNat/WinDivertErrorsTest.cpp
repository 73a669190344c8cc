#include <errno.h>
#include <gtest/gtest.h>

#include "Helper/IPCListener/Win/UserSpaceNat/WinDivertErrors.h"
#include "Utils/CoreLogger.h"
#include "support/CapturedCoreLog.h"

namespace {

constexpr const char* kAntivirusAdvice = "Add an exclusion for the Quillmere install folder in your antivirus";

TEST(WinDivertErrorsTest, ErrnoValuesWithAMeaningOfTheTableGetItsTextsAndOthersTheSystemsMessage) {
    struct Case {
        int errorNumber;
        const char* text;
        bool antivirusHint;
    };
    const Case cases[] = {
        {ENOENT, "WinDivert64.sys is missing from the Quillmere install directory.", true},
        {EACCES, "Access denied. The helper must run with administrator rights.", false},
        {EPERM, "Access denied. The helper must run with administrator rights.", false},
        {EINVAL, "WinDivert rejected the filter string or layer.", false},
        {EPROTONOSUPPORT, "The WinDivert driver service is not installed.", false},
        {EBUSY, "Device or resource busy", false},
        {4095, "Unknown error 4095", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorNumber);
        const WinDivertErrorInfo info = winDivertErrorText(c.errorNumber);
        EXPECT_EQ(info.text, c.text);
        EXPECT_EQ(info.code, static_cast<std::uint32_t>(c.errorNumber));
        EXPECT_EQ(info.antivirusHint, c.antivirusHint);
    }
    EXPECT_EQ(winDivertErrorDescription(EBUSY), "Device or resource busy (error 16)");
}

class WinDivertOpenErrorTest : public ::testing::Test {
protected:
    std::string log() const { return capturedLog.text(); }
    QuillmereTest::CapturedCoreLog capturedLog{"divert"};
};

TEST_F(WinDivertOpenErrorTest, AMissingQueueFacilityIsLoggedWithTheAntivirusAdviceAndRefusalWithout) {
    const std::runtime_error missing = makeWinDivertOpenError("FORWARD", ENOENT);
    EXPECT_STREQ(missing.what(),
                 "WinDivert (NAT) could not start: WinDivert64.sys is missing from the Quillmere install directory. "
                 "(error 2)");
    EXPECT_NE(log().find("WinDivertOpen(FORWARD) failed: WinDivert64.sys is missing"), std::string::npos);
    EXPECT_NE(log().find(kAntivirusAdvice), std::string::npos);

    const std::runtime_error denied = makeWinDivertOpenError("NETWORK", EACCES);
    EXPECT_STREQ(denied.what(),
                 "WinDivert (NAT) could not start: Access denied. The helper must run with administrator rights. "
                 "(error 13)");
    const std::string text = log();
    EXPECT_EQ(text.find(kAntivirusAdvice), text.rfind(kAntivirusAdvice));
}

}  // namespace
