// Which sources a relay side may be learnt from: in a deployment only public unicast addresses that are
// not the relay host's own; a lab's setting admits private and loopback ones; the relay's own sockets never.

#include <gtest/gtest.h>

#include "RelaySourcePolicy.h"

using DevService::RelaySourcePolicy;

namespace {

struct Case {
    const char* address;
    bool allowed;
};

TEST(RelaySourcePolicyTest, AdmitsOnlyPublicUnicastThatIsNotTheRelaysOwn) {
    const RelaySourcePolicy deployment(false, {QHostAddress("127.0.0.1"), QHostAddress("93.184.216.34")},
                                       [](quint16) { return false; });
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

struct SourceCase {
    const char* address;
    quint16 port;
    bool inDeployment;
    bool inLab;
};

TEST(RelaySourcePolicyTest, ADatagramFromOneOfTheRelaysSocketsFeedsNoSideEitherWay) {
    const QList<QHostAddress> own{QHostAddress("10.77.0.1"), QHostAddress("93.184.216.34")};
    auto isRelayPort = [](quint16 port) { return port == 40000 || port == 40051; };
    const RelaySourcePolicy deployment(false, own, isRelayPort);
    const RelaySourcePolicy lab(true, own, isRelayPort);
    const SourceCase cases[] = {
        {"11.0.0.1", 40051, true, true},  // another host may well use the same port
        {"11.0.0.1", 50000, true, true},           {"10.77.0.2", 40051, false, true},
        {"127.0.0.1", 50000, false, true},  // a device on the relay's own host in a lab
        {"10.77.0.1", 40052, false, true},  // no relay socket there
        {"10.77.0.1", 40000, false, false},        {"10.77.0.1", 40051, false, false},
        {"::ffff:10.77.0.1", 40051, false, false}, {"127.0.0.1", 40051, false, false},
        {"127.0.0.5", 40051, false, false},  // every loopback address is the relay host's own
        {"93.184.216.34", 40051, false, false},    {"93.184.216.34", 50000, false, true},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        EXPECT_EQ(deployment.allows(QHostAddress(QString::fromLatin1(c.address)), c.port), c.inDeployment);
        EXPECT_EQ(lab.allows(QHostAddress(QString::fromLatin1(c.address)), c.port), c.inLab);
    }
}

}  // namespace
