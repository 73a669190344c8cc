/*
 * Checks that commonSetup() logs its INFO line with the source file and line number it comes from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Helper/IPCListener/Common/WireGuardHelperCommon.h"
#include "support/CapturedCoreLog.h"

namespace {

TEST(WireGuardHelperCommonTest, CommonSetupLogsItsLineWithWhereItComesFrom) {
    std::string logged;
    {
        QuillmereTest::CapturedCoreLog capturedLog{"common-setup"};
        commonSetup();
        // Taken while the capture is still in scope, since the check below runs after it has
        // ended.
        logged = capturedLog.text();
    }
    EXPECT_THAT(logged,
                ::testing::ContainsRegex(R"(\[INFO\] .*\[WireGuardHelperCommon\.cpp:[0-9]+\] )"
                                         R"(Performing common setup for WireGuardHelper\.\.\.)"));
}

}  // namespace
