// Port reservations on record in the network state file, against a stand-in for the namespace's sysctl values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "Platform/RecordedPortReservation.h"
#include "Platform/SystemNetworkState.h"
#include "support/ReservedPortsKernel.h"

namespace {

using Outcome = RecordedPortReservation::Outcome;
using QuillmereTest::ReservedPortsKernel;

class RecordedPortReservationTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillmere-portrecord-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    Os::StateFile state() const { return Os::StateFile(SystemNetworkState::stateFilePath(directory)); }
    Outcome reserve(const char* key, int first, int last) {
        std::optional<std::string> found;
        std::string error;
        return RecordedPortReservation(kernel, state(), key).reserve(first, last, found, error);
    }

    std::string directory;
    ReservedPortsKernel kernel{"80,35000"};
    std::string message;
};

// A helper that was killed: the next start or the uninstall finds only the record.
TEST_F(RecordedPortReservationTest, WhatAKilledHelperReservedGoesBackAndOnlyThat) {
    ASSERT_EQ(reserve(RecordedPortReservation::kListenPortsKey, 51820, 51820), Outcome::Reserved);
    ASSERT_EQ(reserve(RecordedPortReservation::kNatPortsKey, 30000, 40000), Outcome::Reserved);
    // A port on record is the helper's own; one only others listed is not.
    EXPECT_EQ(reserve(RecordedPortReservation::kListenPortsKey, 51820, 51820), Outcome::Reserved);
    EXPECT_EQ(reserve(RecordedPortReservation::kListenPortsKey, 80, 80), Outcome::ReservedByOthers);
    EXPECT_EQ(kernel.list, "80,30000-40000,51820");
    kernel.list += ",45000";

    EXPECT_TRUE(RecordedPortReservation::releaseLeftOvers(kernel, state(), message));
    EXPECT_EQ(kernel.list, "80,35000,45000");
    EXPECT_EQ(message, "Gave back the reserved ports 51820; Gave back the reserved ports 30000-34999,35001-40000");
    EXPECT_FALSE(state().read(RecordedPortReservation::kListenPortsKey));
    EXPECT_FALSE(state().read(RecordedPortReservation::kNatPortsKey));

    const int writes = kernel.writes;
    EXPECT_TRUE(RecordedPortReservation::releaseLeftOvers(kernel, state(), message));
    EXPECT_EQ(message, "");
    EXPECT_EQ(kernel.writes, writes);
}

// A reboot emptied the kernel's list; what is listed now (the machine's own settings) is not the helper's.
TEST_F(RecordedPortReservationTest, ARecordOfAnEarlierBootGivesNothingBack) {
    ASSERT_EQ(reserve(RecordedPortReservation::kNatPortsKey, 30000, 40000), Outcome::Reserved);
    kernel.bootId = "0d6c2a3e-8f41-4b9a-b7e2-6a5d1c9f3e27";
    kernel.list = "30000-40000";
    EXPECT_EQ(reserve(RecordedPortReservation::kNatPortsKey, 30000, 40000), Outcome::ReservedByOthers);
    EXPECT_TRUE(RecordedPortReservation::releaseLeftOvers(kernel, state(), message));
    EXPECT_EQ(kernel.list, "30000-40000");
    EXPECT_FALSE(state().read(RecordedPortReservation::kNatPortsKey));
}

// No port is taken that the record would not name, and a port that could not be given back stays on record.
TEST_F(RecordedPortReservationTest, TheRecordAndTheListChangeTogether) {
    std::optional<std::string> found;
    std::string error;
    const Os::StateFile unwritable(directory + "/missing/network.state");
    EXPECT_EQ(RecordedPortReservation(kernel, unwritable, RecordedPortReservation::kNatPortsKey)
                  .reserve(30000, 40000, found, error),
              Outcome::Failed);
    EXPECT_EQ(kernel.writes, 0);

    kernel.failWrites = true;
    EXPECT_EQ(reserve(RecordedPortReservation::kNatPortsKey, 30000, 40000), Outcome::Failed);
    EXPECT_FALSE(state().read(RecordedPortReservation::kNatPortsKey));

    kernel.failWrites = false;
    ASSERT_EQ(reserve(RecordedPortReservation::kListenPortsKey, 51820, 51820), Outcome::Reserved);
    kernel.failWrites = true;
    EXPECT_FALSE(RecordedPortReservation(kernel, state(), RecordedPortReservation::kListenPortsKey)
                     .release({{51820, 51820}}, error));
    EXPECT_FALSE(RecordedPortReservation::releaseLeftOvers(kernel, state(), message));
    EXPECT_TRUE(state().read(RecordedPortReservation::kListenPortsKey));
    kernel.failWrites = false;
    EXPECT_TRUE(RecordedPortReservation::releaseLeftOvers(kernel, state(), message));
    EXPECT_EQ(kernel.list, "80,35000");
}

}  // namespace
