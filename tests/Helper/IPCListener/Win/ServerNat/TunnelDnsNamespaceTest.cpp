/*
 * Checks with real lookups in network namespaces that a tunnel's DNS servers take over a client's
 * name resolution and that the resolver file later gets back its old content and mode. SetUp links
 * a client and a server namespace and starts dnsmasq before it writes the resolver file. The tests
 * then build TunnelDns objects over that one file, which is the state that getent reads and that a
 * second object has to restore.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Helper/IPCListener/Win/ServerNat/TunnelDns.h"
#include "NetworkNamespaceFixture.h"
#include "Os/ResolverConfigFile.h"
#include "Os/SystemCommandRunner.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTestName = "probe.quillmere.test";
constexpr const char* kTestNameAddress = "10.99.0.7";
// TEST-NET-1: nothing answers there, so only the tunnel's server can resolve the test name.
const std::string kOriginalResolverContent = "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";

// A client namespace whose resolver file (what its programs read as /etc/resolv.conf) the class manages, and a server
// namespace across a link with dnsmasq answering one test name.
class TunnelDnsNamespaceTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that call, so this one has
        // to leave by itself before it adds namespaces.
        if (IsSkipped() || HasFatalFailure()) return;
        client = addNamespace();
        server = addNamespace();
        connect(client, "utun0", "10.8.0.2/24", server, "eth0", "10.8.0.1/24");
        start(server,
              {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
               "--bind-interfaces", "--listen-address=10.8.0.1", "--user=root",
               "--pid-file=" + scratchDirectory() + "/dnsmasq.pid", "--log-facility=-",
               std::string("--address=/") + kTestName + "/" + kTestNameAddress},
              scratchDirectory() + "/dnsmasq.log");
        resolverPath = resolverFile(client);
        std::ofstream(resolverPath) << kOriginalResolverContent;
        // The mode differs from the 0644 a new file usually gets, so a file recreated with default
        // permissions would fail the later checks.
        fs::permissions(resolverPath, fs::perms(0640));
    }

    TunnelDns makeTunnelDns() { return TunnelDns(runner, {scratchDirectory(), resolverPath, {}}); }
    // What a program in the client namespace gets for the test name.
    std::string clientLookup() const { return run(client, {"getent", "ahostsv4", kTestName}).output; }
    std::string resolverContent() const { return Os::ResolverConfigFile::read(resolverPath).value_or("<none>"); }

    std::string client, server, resolverPath;
    Os::SystemCommandRunner runner;
};

TEST_F(TunnelDnsNamespaceTest, LookupsGoToTheTunnelServersUntilTheDnsIsCleared) {
    // Starting dnsmasq does not mean its socket is bound yet; a lookup sent too early would fail
    // for the wrong reason.
    ASSERT_TRUE(QuillmereTest::waitUntil(
        [&] {
            return run(server, {"ss", "-lun"}).output.find("10.8.0.1:53") != std::string::npos;
        },
        std::chrono::seconds(5)));
    // The name must not resolve beforehand, or the success after setDns would prove nothing.
    ASSERT_EQ(clientLookup(), "");

    TunnelDns dns = makeTunnelDns();
    ASSERT_TRUE(dns.setDns(u"utun0", {u"10.8.0.1"}, true));
    EXPECT_NE(clientLookup().find(kTestNameAddress), std::string::npos);

    dns.clearDns(u"utun0");
    EXPECT_EQ(resolverContent(), kOriginalResolverContent);
    EXPECT_EQ(fs::status(resolverPath).permissions(), fs::perms(0640));
}

TEST_F(TunnelDnsNamespaceTest, ANewHelperPutsBackWhatACrashedOneChanged) {
    {
        TunnelDns crashed = makeTunnelDns();
        ASSERT_TRUE(crashed.setDns(u"utun0", {u"10.8.0.1"}, true));
    }
    // Leaving the block destroyed the first object without clearDns, and the change must still be
    // there for the next object to undo.
    ASSERT_NE(resolverContent(), kOriginalResolverContent);
    makeTunnelDns().removeNameResolutionPolicy("left by a previous helper");
    EXPECT_EQ(resolverContent(), kOriginalResolverContent);
    EXPECT_EQ(fs::status(resolverPath).permissions(), fs::perms(0640));
}

}  // namespace
