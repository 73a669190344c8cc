/*
 * Checks how an error number from opening the packet queue is turned into words for the log and
 * for an exception. The table test looks at the lookup alone: text, numeric code and hint. The
 * fixture captures the log while makeWinDivertOpenError runs, because that call does two things at
 * once: it writes a log entry and returns the exception without throwing it.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include "Helper/IPCListener/Win/UserSpaceNat/WinDivertErrors.h"
#include "Utils/CoreLogger.h"
#include "support/CapturedCoreLog.h"

namespace {

constexpr const char* kModuleAdvice = "Load the kernel module nfnetlink_queue (modprobe nfnetlink_queue).";

TEST(WinDivertErrorsTest, ErrnoValuesWithAMeaningOfTheTableGetItsTextsAndOthersTheSystemsMessage) {
    struct Case {
        int errorNumber;
        const char* text;
        bool antivirusHint;
    };
    // ENOENT is the one row that sets the hint. EBUSY and 4095 have no text in the table, so their
    // strings are the C library's own wording and hold for Linux.
    const Case cases[] = {
        {ENOENT, "The kernel's netfilter packet queue (nfnetlink_queue) is not available.", true},
        {EACCES, "Access denied. The helper must run as root.", false},
        {EPERM, "Access denied. The helper must run as root.", false},
        {EINVAL, "The kernel rejected the packet queue's settings.", false},
        {EPROTONOSUPPORT, "The kernel has no netfilter packet queue support.", false},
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
    // Reading the text does not use it up: two log() calls in a row find parts of the same entry.
    QuillmereTest::CapturedCoreLog capturedLog{"divert"};
};

TEST_F(WinDivertOpenErrorTest, AMissingQueueFacilityIsLoggedWithTheModuleAdviceAndRefusalWithout) {
    const std::runtime_error missing = makeWinDivertOpenError("FORWARD", ENOENT);
    EXPECT_STREQ(missing.what(),
                 "WinDivert (NAT) could not start: The kernel's netfilter packet queue (nfnetlink_queue) is not "
                 "available. (error 2)");
    EXPECT_NE(log().find("WinDivertOpen(FORWARD) failed: The kernel's netfilter packet queue"), std::string::npos);
    EXPECT_NE(log().find(kModuleAdvice), std::string::npos);

    const std::runtime_error denied = makeWinDivertOpenError("NETWORK", EACCES);
    EXPECT_STREQ(denied.what(),
                 "WinDivert (NAT) could not start: Access denied. The helper must run as root. (error 13)");
    // The advice was found after the ENOENT call, so equal first and last positions mean it occurs
    // once and the EACCES call added no second copy.
    const std::string text = log();
    EXPECT_EQ(text.find(kModuleAdvice), text.rfind(kModuleAdvice));
}

}  // namespace
