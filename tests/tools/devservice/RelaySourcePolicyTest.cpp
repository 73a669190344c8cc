// Which sources a relay side may be learnt from: in a deployment only public unicast addresses that are
// not the relay host's own; a lab's setting admits everything.

#include <gtest/gtest.h>

#include "RelaySourcePolicy.h"

using DevService::RelaySourcePolicy;

namespace {

struct Case {
    const char* address;
    bool allowed;
};

TEST(RelaySourcePolicyTest, AdmitsOnlyPublicUnicastThatIsNotTheRelaysOwn) {
    const RelaySourcePolicy deployment(false, {QHostAddress("127.0.0.1"), QHostAddress("93.184.216.34")});
    const Case cases[] = {
        {"11.0.0.1", true},
        {"172.32.0.1", true},   // just past 172.16.0.0/12
        {"100.128.0.1", true},  // just past the shared address space
        {"2a00:1450:4001::1", true},
        {"::ffff:11.0.0.1", true},  // as a dual-stack socket reports an IPv4 source
        {"93.184.216.34", false},   // the relay host itself
        {"::ffff:93.184.216.34", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.10", false},
        {"100.64.0.1", false},
        {"127.0.0.1", false},
        {"127.0.0.3", false},
        {"169.254.1.1", false},
        {"0.0.0.0", false},
        {"192.0.0.8", false},
        {"192.0.2.1", false},
        {"198.51.100.2", false},
        {"203.0.113.7", false},
        {"198.18.0.1", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"240.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::1", false},
        {"fe80::1", false},
        {"fd00::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"::", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(deployment.allows(QHostAddress(QString::fromLatin1(c.address))), c.allowed);
    }
}

TEST(RelaySourcePolicyTest, ALabSettingAdmitsPrivateAndLoopbackSources) {
    const RelaySourcePolicy lab(true, {QHostAddress("127.0.0.1")});
    for (const char* address : {"127.0.0.1", "10.77.0.2", "192.0.2.1", "11.0.0.1"}) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(lab.allows(QHostAddress(QString::fromLatin1(address))));
    }
}

}  // namespace
