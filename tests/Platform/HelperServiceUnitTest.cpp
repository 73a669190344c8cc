/*
 * Holds the rendered systemd unit to the file that is shipped and to the settings that decide how
 * the helper is restarted and stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Platform/HelperServiceUnit.h"

namespace {

using ::testing::HasSubstr;

TEST(HelperServiceUnitTest, TheShippedUnitFileIsTheUnitTheInstallWrites) {
    // Opened in binary so that the comparison is byte for byte, line endings and final newline
    // included.
    std::ifstream file(QUILLMERE_SHIPPED_UNIT_FILE, std::ios::binary);
    ASSERT_TRUE(file) << QUILLMERE_SHIPPED_UNIT_FILE;
    const std::string shipped{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(shipped, HelperServiceUnit::render(HelperServiceLocations{}));
}

TEST(HelperServiceUnitTest, TheHelperIsRestartedAfterEveryFailureAndStopsItsOwnTunnels) {
    const HelperServiceLocations locations;
    const std::string unit = HelperServiceUnit::render(locations);
    // Never give up: systemd's default start limit would leave the machine without its helper.
    EXPECT_THAT(unit, HasSubstr("\nStartLimitIntervalSec=0\n"));
    // The newlines at both ends make this match whole lines, and the settings have to stand
    // directly after one another in this order.
    EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\nRestartSec=500ms\n"));
    EXPECT_THAT(unit, HasSubstr("\nKillSignal=SIGTERM\nKillMode=mixed\nTimeoutStopSec=30s\n"));
    EXPECT_EQ(HelperServiceUnit::binaryPathOf(unit), locations.installedBinaryPath());
}

}  // namespace
