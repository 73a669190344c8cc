/*
 * Tries the namespace fixture itself: two hosts reach each other over a veth pair, each sees its
 * own WireGuard directory, and a background program can be stopped.
 */
#include "NetworkNamespaceFixture.h"

#include <fstream>

namespace QuillmereTest {

using NetworkNamespaceFixtureTest = NetworkNamespaceFixture;

TEST_F(NetworkNamespaceFixtureTest, TwoHostsJoinedByVethReachEachOther) {
    auto a = addNamespace();
    auto b = addNamespace();
    connect(a, "veth-a", "10.250.1.1/24", b, "veth-b", "10.250.1.2/24");
    runOk(a, {"ping", "-c", "1", "-W", "2", "10.250.1.2"});
}

TEST_F(NetworkNamespaceFixtureTest, EachHostHasItsOwnWireguardDirectory) {
    auto a = addNamespace();
    auto b = addNamespace();
    runOk(a, {"touch", "/var/run/wireguard/mark"});
    // The file was made under the common path inside the host and is looked for here at that
    // directory's place outside it.
    EXPECT_TRUE(std::ifstream(wireguardDirectory(a) + "/mark").good());
    EXPECT_FALSE(run(b, {"test", "-e", "/var/run/wireguard/mark"}).succeeded());
}

TEST_F(NetworkNamespaceFixtureTest, BackgroundProgramsAreEndedAndNamespacesRemoved) {
    auto a = addNamespace();
    pid_t pid = start(a, {"sleep", "60"}, scratchDirectory() + "/sleep.log");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(stop(pid));
}

}  // namespace QuillmereTest
