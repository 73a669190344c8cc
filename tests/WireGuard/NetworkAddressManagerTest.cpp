/*
 * Checks how tunnel addresses of the form 100.x.y.z come about: x is an octet held per tunnel
 * name, y and z are bytes 30 and 31 of the public key. The tests follow an octet from being chosen
 * or registered, through reuse under a new key, to being freed. Server addresses add a remembered
 * octet in QSettings, and client addresses add a search past those already in use. Both the
 * settings and the log lines that some tests count belong to the isolated environment each test
 * gets. The last tests cover the static subnet calculation, which needs no manager.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IsolatedAppEnvironment.h"
#include "WireGuard/NetworkAddressManager.h"
#include "support/ErrorOf.h"

namespace {

using QuillmereTest::errorOf;
using WireGuard::NetworkAddressManager;
using Key = std::vector<std::uint8_t>;

// Fills the key with 0x11 except for the two bytes that end up in the address. The size must be at
// least 32, since bytes 30 and 31 are written without a check; tests of short keys build a Key
// directly.
Key keyForAddressEnding(std::uint8_t byte30, std::uint8_t byte31, std::size_t size = 32) {
    Key key(size, 0x11);
    key[30] = byte30;
    key[31] = byte31;
    return key;
}

class NetworkAddressManagerTest : public ::testing::Test {
protected:
    QVariant storedSubnet() const { return QSettings().value(NetworkAddressManager::kServerSubnetSettingsKey); }

    // Declared before the manager, so it is set up first and outlives it.
    IsolatedAppEnvironment environment;
    NetworkAddressManager manager;
};

TEST_F(NetworkAddressManagerTest, AddressTakesLastTwoKeyBytesAndNeedsFullKey) {
    EXPECT_EQ(manager.calculateDeterministicIP("tunnel", keyForAddressEnding(0, 0)), "100.100.0.0");
    EXPECT_EQ(manager.calculateDeterministicIP("tunnel", keyForAddressEnding(255, 255)), "100.100.255.255");

    Key longKey = keyForAddressEnding(7, 9, 33);
    // Byte 32 is now the last one, yet the address still ends in 7.9: positions 30 and 31 count,
    // not the end of the key.
    longKey[32] = 200;
    EXPECT_EQ(manager.calculateDeterministicIP("tunnel", longKey), "100.100.7.9");

    EXPECT_EQ(errorOf([&] { manager.calculateDeterministicIP("other", Key(31, 1)); }),
              "Invalid public key size for deterministic IP calculation.");
    // The failed call took no octet: the next new key still gets 101.
    EXPECT_EQ(manager.calculateDeterministicIP("third", keyForAddressEnding(1, 2)), "100.101.1.2");
}

// The octet belongs to the tunnel name, not to the key. "second" has the same key as "first" and
// still gets 101, while "first" keeps 100 when its key changes.
TEST_F(NetworkAddressManagerTest, NewKeysTakeLowestFreeOctetAndKeepIt) {
    EXPECT_EQ(manager.calculateDeterministicIP("first", keyForAddressEnding(1, 1)), "100.100.1.1");
    EXPECT_EQ(manager.calculateDeterministicIP("second", keyForAddressEnding(1, 1)), "100.101.1.1");
    EXPECT_EQ(manager.calculateDeterministicIP("first", keyForAddressEnding(2, 3)), "100.100.2.3");

    manager.clearSubnetMapping("first");
    EXPECT_EQ(environment.countInLog("NetworkAddressManager: Cleared subnet mapping for interface first"), 1);
    // Clearing a name that holds nothing is allowed and adds no log line, so the count below stays
    // at 1.
    manager.clearSubnetMapping("first");
    EXPECT_EQ(environment.countInLog("Cleared subnet mapping for interface first"), 1);
    // 101 is still held by "second"; the freed 100 is the lowest and goes to the next new name.
    EXPECT_EQ(manager.calculateDeterministicIP("third", keyForAddressEnding(4, 5)), "100.100.4.5");
}

// A registered octet may lie below the range from which new names are served: 7 is used as given,
// and "fresh" still starts at 100. With 100 and then 101 taken, "later" moves on to 102.
TEST_F(NetworkAddressManagerTest, RegisteredOctetIsUsedAndOnlyBlocksItsOwnValue) {
    manager.registerSubnet("low", 7);
    EXPECT_EQ(environment.countInLog("NetworkAddressManager: Registered subnet 7 for interface low"), 1);
    EXPECT_EQ(manager.calculateDeterministicIP("low", keyForAddressEnding(8, 9)), "100.7.8.9");
    EXPECT_EQ(manager.calculateDeterministicIP("fresh", keyForAddressEnding(8, 9)), "100.100.8.9");

    manager.registerSubnet("server", 101);
    EXPECT_EQ(manager.calculateDeterministicIP("later", keyForAddressEnding(0, 1)), "100.102.0.1");
}

TEST_F(NetworkAddressManagerTest, AllOctetsTakenFailsForNewKeyOnly) {
    for (int octet = NetworkAddressManager::kFirstTunnelOctet; octet <= NetworkAddressManager::kLastTunnelOctet;
         ++octet) {
        manager.registerSubnet("tunnel-" + std::to_string(octet), octet);
    }
    EXPECT_EQ(errorOf([&] { manager.calculateDeterministicIP("one-too-many", keyForAddressEnding(1, 1)); }),
              "No free WireGuard subnet available for interface one-too-many");
    // A name that already holds an octet needs no free one, so it still gets its address when the
    // range is exhausted.
    EXPECT_EQ(manager.calculateDeterministicIP("tunnel-180", keyForAddressEnding(1, 1)), "100.180.1.1");
}

// All threads use the same key ending, so the addresses can differ only in the octet; 16 distinct
// strings mean 16 distinct octets.
TEST_F(NetworkAddressManagerTest, ConcurrentNewKeysNeverShareAnOctet) {
    constexpr int kThreads = 16;
    std::vector<std::string> addresses(kThreads);
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element of a vector that is sized beforehand, so the manager is the only
        // state the threads contend for.
        threads.emplace_back([&, index] {
            addresses[index] =
                manager.calculateDeterministicIP("tunnel-" + std::to_string(index), keyForAddressEnding(0, 1));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), static_cast<std::size_t>(kThreads));
}

// The remembered 180 wins over the 120 registered for the same name. Since it came from the
// settings, it is reported as reused and not stored again.
TEST_F(NetworkAddressManagerTest, ServerIpPrefersStoredSubnet) {
    QSettings().setValue(NetworkAddressManager::kServerSubnetSettingsKey, 180);
    manager.registerSubnet("server", 120);

    EXPECT_EQ(manager.calculateServerIP("server", keyForAddressEnding(3, 4)), "100.180.3.4");
    EXPECT_EQ(environment.countInLog("NetworkAddressManager: Reusing remembered server subnet 100.180.x.x"), 1);
    EXPECT_EQ(environment.countInLog("Remembered server subnet"), 0);
    EXPECT_EQ(storedSubnet().toInt(), 180);
    // Other tunnels now avoid 180 too.
    EXPECT_EQ(manager.calculateDeterministicIP("client", keyForAddressEnding(3, 4)), "100.100.3.4");
}

TEST_F(NetworkAddressManagerTest, ServerIpWithoutUsableSettingStoresChosenOctet) {
    struct Case {
        const char* name;
        QVariant setting;
    };
    const Case cases[] = {{"missing", QVariant()}, {"below range", 99}, {"above range", 256}, {"text", "abc"}};
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new manager per case, because the previous one would still hold 101 for "server" and
        // hide how the setting is treated.
        NetworkAddressManager fresh;
        QSettings settings;
        // Replaces the 101 that the previous case stored, which would otherwise count as a usable
        // setting.
        if (testCase.setting.isValid()) {
            settings.setValue(NetworkAddressManager::kServerSubnetSettingsKey, testCase.setting);
        } else {
            settings.remove(NetworkAddressManager::kServerSubnetSettingsKey);
        }
        settings.sync();
        // Takes 100, so the result has to be the next free octet, 101.
        fresh.registerSubnet("other", 100);

        EXPECT_EQ(fresh.calculateServerIP("server", keyForAddressEnding(5, 6)), "100.101.5.6");
        EXPECT_EQ(storedSubnet().toInt(), 101);
    }
    // One line for each of the four cases.
    EXPECT_EQ(environment.countInLog("NetworkAddressManager: Remembered server subnet 100.101.x.x for future rebuilds"),
              4);
}

// The stored octet is registered before the key size is checked, so it outlasts the failure: the
// later call yields 150, not the 100 a new name would get.
TEST_F(NetworkAddressManagerTest, ServerIpWithShortKeyFailsAfterRegisteringSetting) {
    QSettings().setValue(NetworkAddressManager::kServerSubnetSettingsKey, 150);
    EXPECT_EQ(errorOf([&] { manager.calculateServerIP("server", Key(16, 0)); }),
              "Invalid public key size for deterministic IP calculation.");
    EXPECT_EQ(manager.calculateDeterministicIP("server", keyForAddressEnding(1, 2)), "100.150.1.2");
}

// An address in use moves up by one at a time, with the last two parts counted as one 16-bit
// number. 4.255 is 4 * 256 + 255 = 1279, and 1280 is 5.0. From 255.254 the next is 255.255,
// skipped as broadcast, then 0.0, skipped as the network, which leaves 0.1. In the first case
// neither a neighbour nor the same ending in another subnet blocks the address.
TEST_F(NetworkAddressManagerTest, UniqueClientIpMovesOffAddressesInUse) {
    manager.registerSubnet("server", 140);
    struct Case {
        const char* name;
        Key key;
        std::unordered_set<std::string> inUse;
        std::string expected;
    };
    const Case cases[] = {
        {"free", keyForAddressEnding(9, 9), {"100.140.9.8", "100.141.9.9"}, "100.140.9.9"},
        {"server holds it", keyForAddressEnding(0, 1), {"100.140.0.1"}, "100.140.0.2"},
        {"run of peers", keyForAddressEnding(0, 1), {"100.140.0.1", "100.140.0.2", "100.140.0.3"}, "100.140.0.4"},
        {"carries into third part", keyForAddressEnding(4, 255), {"100.140.4.255"}, "100.140.5.0"},
        {"wraps past broadcast and network", keyForAddressEnding(255, 254), {"100.140.255.254"}, "100.140.0.1"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(manager.calculateUniqueClientIP("server", std::nullopt, testCase.key, testCase.inUse),
                  testCase.expected);
    }
    EXPECT_EQ(environment.countInLog("NetworkAddressManager: Address 100.140.0.1 is already in use, assigned "
                                     "100.140.0.2 instead"),
              1);
}

// The octet passed in, 137, takes precedence over the 140 registered for the name, and the search
// for a free address stays within 137.
TEST_F(NetworkAddressManagerTest, UniqueClientIpLiesInTheServersOwnSubnet) {
    manager.registerSubnet("server", 140);
    EXPECT_EQ(manager.calculateUniqueClientIP("server", 137, keyForAddressEnding(3, 4), {"100.137.3.4"}),
              "100.137.3.5");
    // Nothing is kept for a tunnel whose server names its subnet.
    EXPECT_EQ(manager.calculateUniqueClientIP("stopped", 137, keyForAddressEnding(3, 4), {}), "100.137.3.4");
    EXPECT_EQ(manager.calculateDeterministicIP("next", keyForAddressEnding(1, 1)), "100.100.1.1");
}

TEST_F(NetworkAddressManagerTest, UniqueClientIpFailsWhenSubnetIsFull) {
    manager.registerSubnet("server", 140);
    std::unordered_set<std::string> inUse;
    // Marks all 65536 host values, split into two parts: 258 becomes 1.2. The search must then end
    // with an error instead of circling forever.
    for (int host = 0; host < 65536; ++host) {
        inUse.insert("100.140." + std::to_string(host >> 8) + "." + std::to_string(host & 0xff));
    }
    EXPECT_EQ(
        errorOf([&] { manager.calculateUniqueClientIP("server", std::nullopt, keyForAddressEnding(1, 1), inUse); }),
        "No free client address in subnet 100.140.0.0/16");
    // The key size is checked even when no address is in use.
    EXPECT_EQ(errorOf([&] { manager.calculateUniqueClientIP("server", std::nullopt, Key(31, 0), {}); }),
              "Invalid public key size for deterministic IP calculation.");
}

TEST(NetworkAddressManagerSubnetTest, SubnetOfAddress) {
    struct Case {
        const char* address;
        unsigned prefix;
        const char* expected;
    };
    const Case cases[] = {
        {"100.137.5.9", 16, "100.137.0.0/16"},
        {"100.137.5.9/16", 16, "100.137.0.0/16"},
        {"10.1.2.3.", 24, "10.1.2.0/24"},
        {"192.168.77.200", 0, "0.0.0.0/0"},
        {"192.168.77.200", 32, "192.168.77.200/32"},
        {"172.16.255.1", 12, "172.16.0.0/12"},
        {" 10.+1.2.3", 8, "10.0.0.0/8"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.address);
        EXPECT_EQ(NetworkAddressManager::calculateSubnet(testCase.address, testCase.prefix), testCase.expected);
    }
}

// Prefix length and number of parts are reported with messages of their own, compared through
// errorOf.
TEST(NetworkAddressManagerSubnetTest, BadSubnetInputThrows) {
    EXPECT_EQ(errorOf([] { NetworkAddressManager::calculateSubnet("10.1.2.3", 33); }),
              "Invalid subnet length for subnet calculation.");
    EXPECT_EQ(errorOf([] { NetworkAddressManager::calculateSubnet("10.1.2", 24); }),
              "Invalid IP format for subnet calculation.");
    EXPECT_EQ(errorOf([] { NetworkAddressManager::calculateSubnet("10.1.2.3.4", 24); }),
              "Invalid IP format for subnet calculation.");
    // Parts that are not numbers surface as the standard conversion exceptions: invalid_argument
    // for text or an empty part, out_of_range for a number too large for the integer type.
    EXPECT_THROW(NetworkAddressManager::calculateSubnet("10.x.2.3", 24), std::invalid_argument);
    EXPECT_THROW(NetworkAddressManager::calculateSubnet("10..2.3", 24), std::invalid_argument);
    EXPECT_THROW(NetworkAddressManager::calculateSubnet("10.99999999999.2.3", 24), std::out_of_range);
    EXPECT_THROW(NetworkAddressManager::calculateSubnet("", 24), std::runtime_error);
}

}  // namespace
