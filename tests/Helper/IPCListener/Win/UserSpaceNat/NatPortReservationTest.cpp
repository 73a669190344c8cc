#include <gtest/gtest.h>

#include "Helper/IPCListener/Win/UserSpaceNat/NatPortReservation.h"

namespace {

// The namespace's reserved-port list as sysctl reads and writes it (the kernel's merging left out).
class ReservedPortsRunner : public Os::ICommandRunner {
public:
    explicit ReservedPortsRunner(std::string initial) : list(std::move(initial)) {}

    Os::CommandResult run(const std::vector<std::string>& argv, const Os::CommandOptions&) override {
        Os::CommandResult result;
        result.started = true;
        result.exitCode = 0;
        const std::string& last = argv.back();
        const std::string key = "net.ipv4.ip_local_reserved_ports";
        if (last == key) {
            result.output = list + "\n";
        } else if (last.rfind(key + "=", 0) == 0) {
            list = last.substr(key.size() + 1);
            ++writes;
        }
        return result;
    }

    std::string list;
    int writes = 0;
};

TEST(NatPortReservationTest, TakesTheRangeAndGivesBackExactlyWhatItAdded) {
    struct Case {
        const char* name;
        const char* before;
        const char* whileRunning;
        const char* after;
    };
    const Case cases[] = {
        {"empty list", "", "30000-40000", ""},
        {"others outside the range", "22,50000-50010", "22,50000-50010,30000-40000", "22,50000-50010"},
        {"others inside the range", "80,35000,39990-40100", "80,35000,39990-40100,30000-40000",
         "80,40001-40100,35000,39990-40000"},
        {"the whole range reserved by others", "29000-41000", "29000-41000", "29000-41000"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ReservedPortsRunner kernel(testCase.before);
        NatPortReservation reservation(kernel);
        EXPECT_TRUE(reservation.reserve(30000, 40000));
        EXPECT_EQ(kernel.list, testCase.whileRunning);
        reservation.release();
        EXPECT_EQ(kernel.list, testCase.after);
        const int writes = kernel.writes;
        reservation.release();
        EXPECT_EQ(kernel.writes, writes);
    }
}

}  // namespace
