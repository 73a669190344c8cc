#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/SystemNetworkState.h"

namespace {

class SystemNetworkStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillmere-netstate-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string content() const {
        std::ifstream file(SystemNetworkState::stateFilePath(directory_));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    Os::StateFile state() const { return Os::StateFile(SystemNetworkState::stateFilePath(directory_)); }

    std::string directory_;
};

TEST_F(SystemNetworkStateTest, RecordsOnlyHostRoutesAndRemovesTheValueWhenNoneAreLeft) {
    const EndpointRouteRecord host{"203.0.113.7", 32, "10.250.1.1", 3};
    const EndpointRouteRecord onLink{"198.51.100.9", 32, "0.0.0.0", 4};
    const EndpointRouteRecord network{"10.8.0.0", 24, "0.0.0.0", 5};
    ASSERT_TRUE(SystemNetworkState::saveEndpointRoutes(state(), {host, network, onLink}));
    EXPECT_EQ(content(),
              "EndpointRoutes=203.0.113.7 10.250.1.1 0000000000000003,198.51.100.9 0.0.0.0 0000000000000004\n");
    EXPECT_EQ(SystemNetworkState::loadEndpointRoutes(state()), (std::vector<EndpointRouteRecord>{host, onLink}));

    ASSERT_TRUE(SystemNetworkState::saveEndpointRoutes(state(), {network}));
    EXPECT_EQ(content(), "");
    EXPECT_TRUE(SystemNetworkState::loadEndpointRoutes(state()).empty());
}

TEST_F(SystemNetworkStateTest, LoadSkipsUnreadableEntriesAndStopsAtAnEmptyOne) {
    std::ofstream(SystemNetworkState::stateFilePath(directory_))
        << "Other=kept\nEndpointRoutes=garbage,10.0.0.1 10.0.0.254 0000000000000002,10.0.0.2 10.0.0.254 0,,"
           "10.0.0.3 10.0.0.254 0000000000000002\n";
    EXPECT_EQ(SystemNetworkState::loadEndpointRoutes(state()),
              (std::vector<EndpointRouteRecord>{{"10.0.0.1", 32, "10.0.0.254", 2}}));
}

TEST_F(SystemNetworkStateTest, NothingRecordedIsNothingToRemove) {
    std::string message = "stale";
    EXPECT_TRUE(SystemNetworkState::removeRecordedEndpointRoutes(state(), &message));
    EXPECT_EQ(message, "");
}

TEST_F(SystemNetworkStateTest, UnreadableEntriesAreDroppedWithANote) {
    std::ofstream(SystemNetworkState::stateFilePath(directory_)) << "EndpointRoutes=garbage,10.0.0.5 x 1\n";
    std::string message;
    EXPECT_TRUE(SystemNetworkState::removeRecordedEndpointRoutes(state(), &message));
    EXPECT_EQ(message,
              "Dropped unreadable endpoint route record 'garbage'; Dropped unreadable endpoint route record "
              "'10.0.0.5 x 1'");
    EXPECT_EQ(content(), "");
}

TEST(SystemNetworkStateTextTest, NormalizesOnlyDottedIpv4) {
    EXPECT_EQ(SystemNetworkState::normalizeIpv4("10.8.0.1"), "10.8.0.1");
    const std::string refused[] = {
        "", "10.08.0.1", " 10.8.0.1", "10.8.1", "::1", "10.8.0.1/32", std::string("10.8.0.1\0", 9)};
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SystemNetworkState::normalizeIpv4(text), std::nullopt);
    }
}

}  // namespace
