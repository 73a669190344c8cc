/*
 * Reserves ports 30000-40000 on top of several lists of already reserved ports and checks the list
 * while the reservation holds, after its release and after a second release.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Helper/IPCListener/Win/UserSpaceNat/NatPortReservation.h"
#include "Platform/SystemNetworkState.h"
#include "support/ReservedPortsKernel.h"

namespace {

TEST(NatPortReservationTest, TakesTheRangeAndGivesBackExactlyWhatItAdded) {
    struct Case {
        const char* name;
        const char* before;
        const char* whileRunning;
    };
    // In the third case 35000 lies inside the range and 39990-40100 overlaps its end, so they
    // merge into 30000-40100; release must still bring back both separate entries.
    const Case cases[] = {
        {"empty list", "", "30000-40000"},
        {"others outside the range", "22,50000-50010", "22,30000-40000,50000-50010"},
        {"others inside the range", "80,35000,39990-40100", "80,30000-40100"},
        {"the whole range reserved by others", "29000-41000", "29000-41000"},
    };
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/quillmere-natports-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QuillmereTest::ReservedPortsKernel kernel(testCase.before);
        NatPortReservation reservation(kernel, Os::StateFile(SystemNetworkState::stateFilePath(directory)));
        EXPECT_TRUE(reservation.reserve(30000, 40000));
        EXPECT_EQ(kernel.list, testCase.whileRunning);
        reservation.release();
        EXPECT_EQ(kernel.list, testCase.before);
        // Comparing the list alone would not reveal a second release that rewrites the same value.
        const int writes = kernel.writes;
        reservation.release();
        EXPECT_EQ(kernel.writes, writes);
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
