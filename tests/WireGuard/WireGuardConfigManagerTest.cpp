/*
 * Exercises WireGuardConfigManager against a real folder tree, real settings and the captured log,
 * checking what is held in memory, what reaches disk and what is logged. Records are built by
 * small helpers, handed to the store through its set methods, and read back either at once or
 * after restart() and a load, which shows whether the files alone carry the data. Server and
 * client records live in separate maps and separate folders, so several tests use one id for both
 * kinds or look an id up under the wrong kind. Log checks count matching text over the whole test,
 * so each expected message has to be distinct enough to give an exact count.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "IsolatedAppEnvironment.h"
#include "TestKeys.h"
#include "Utils/Logger.h"
#include "Utils/SettableUserIdSource.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/WireGuardConfigManager.h"
#include "support/ErrorOf.h"

namespace {

using ConfigTypes::KeyBytes;
using ConfigTypes::keyEndingWith;
using ConfigTypes::TunnelConfig;
using QuillmereTest::errorOf;
using WireGuard::NetworkAddressManager;
using WireGuard::WireGuardConfigManager;

const QString kUserId = QStringLiteral("0b6f3d2a-9c41-4e7b-8a15-3f2d6c9e1b04");
const std::string kServerId = "5d1c2b9e-7f3a-4c61-9e08-2a4b6d8f0c13";
const std::string kClientId = "a7e4f0c2-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr auto kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// Entering a folder needs the execute bit, so the owner-only mode for folders has one flag more
// than the one for files.
constexpr auto kOwnerOnlyDirectory = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
// Used as a mask. QFileInfo::permissions() can also set the ReadUser, WriteUser and ExeUser flags
// for the current user, and comparing without the mask would fail on those extra bits.
constexpr auto kAllPermissions = kOwnerOnlyDirectory | QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                 QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
                                 QFileDevice::ExeOther;

ConfigTypes::PeerConfig peerWithAddress(const KeyBytes& publicKey, const std::string& allowedIp) {
    ConfigTypes::PeerConfig peer;
    peer.publicKey = publicKey;
    peer.allowedIps = {allowedIp};
    return peer;
}

// Each call makes a new private key, so two calls never stand for the same record; keep the
// returned value when a later comparison needs it. Leaving the address empty asks the store to
// allocate one, while passing an address tests that it is kept.
TunnelConfig serverRecord(const std::string& address = {}) {
    TunnelConfig config;
    config.interface.privateKey = ConfigTypes::generatePrivateKey();
    config.interface.address = address;
    config.interface.listenPort = 33535;
    config.isServer = true;
    return config;
}

TunnelConfig clientRecord() {
    TunnelConfig config;
    config.interface.privateKey = ConfigTypes::generatePrivateKey();
    config.interface.address = "100.120.3.4/32";
    config.setDefaultDns();
    ConfigTypes::PeerConfig server = peerWithAddress(keyEndingWith(1, 1), "0.0.0.0/0");
    server.endpoint = "192.0.2.10:33535";
    config.peers.push_back(server);
    return config;
}

// Records compare by content; ids and time stamps are new for every record read from disk.
void expectSameContent(const TunnelConfig& actual, const TunnelConfig& expected) {
    EXPECT_EQ(actual.interface, expected.interface);
    EXPECT_EQ(actual.peers, expected.peers);
    EXPECT_EQ(actual.isServer, expected.isServer);
}

// Member order matters here. The environment is built first and destroyed last, so the store never
// runs outside the isolated folders and settings, and the user source and address manager exist
// before the store that receives them. Tests compute paths with these helpers instead of asking
// the store, so a change of disk layout shows up as a failure.
class WireGuardConfigManagerTest : public ::testing::Test {
protected:
    QString userBase() const { return environment.appDataDirectory() + "/users/" + kUserId; }
    // The kind picks the parent folder and the id names the folder below it, so a server and a
    // client with the same id do not share a file.
    QString tunnelDirectory(bool isServer, const std::string& id) const {
        return userBase() + (isServer ? "/serverconfigs/" : "/clientconfigs/") + QString::fromStdString(id);
    }
    QString confPath(bool isServer, const std::string& id) const {
        return tunnelDirectory(isServer, id) + "/config.conf";
    }
    // ASSERT_TRUE returns only from this helper, which must therefore return void; the calling
    // test carries on after a failed open. The file is flushed and closed when it goes out of
    // scope, so the content is on disk on return.
    void writeConf(bool isServer, const std::string& id, const QByteArray& content) const {
        QDir().mkpath(tunnelDirectory(isServer, id));
        QFile file(confPath(isServer, id));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // A new program run: fresh address manager and store over the same disk and settings.
    void restart() {
        // The address manager is replaced first, because the store is given whatever the member
        // points to at that moment. Nothing is loaded here: a test calls one of the load methods
        // next, and whatever it then finds must have come from disk.
        addresses = std::make_shared<NetworkAddressManager>();
        store = std::make_unique<WireGuardConfigManager>(addresses, &user);
    }
    static void setDeviceMode(const char* mode) {
        QSettings settings;
        settings.setValue(WireGuardConfigManager::kDeviceModeSettingsKey, mode);
        // Writes the value out at once, so a settings object opened later by the store sees it.
        settings.sync();
    }
    // Sorted so that tests can compare with a fixed list without relying on the order in which the
    // store returns ids.
    std::vector<std::string> sortedServerIds() const {
        auto ids = store->getServerTunnelIds();
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    IsolatedAppEnvironment environment;
    SettableUserIdSource user{kUserId};
    std::shared_ptr<NetworkAddressManager> addresses = std::make_shared<NetworkAddressManager>();
    std::unique_ptr<WireGuardConfigManager> store = std::make_unique<WireGuardConfigManager>(addresses, &user);
};

TEST_F(WireGuardConfigManagerTest, ServerRecordGetsAddressFromItsKeyOrKeepsItsOwn) {
    const TunnelConfig fresh = serverRecord();
    store->setServerConfig(kServerId, fresh);
    const KeyBytes publicKey = ConfigTypes::derivePublicKey(fresh.interface.privateKey);
    const std::string expected =
        "100.100." + std::to_string(publicKey[30]) + "." + std::to_string(publicKey[31]) + "/16";
    EXPECT_EQ(store->getServerConfig(kServerId).interface.address, expected);
    EXPECT_EQ(environment.countInLog(
                  QString::fromStdString("Allocated new IP address for server tunnel " + kServerId + ": " + expected)),
              1);

    // A record that brings its own address keeps it, even outside the 100.100 range, and the log
    // tells the two outcomes apart.
    store->setServerConfig("kept", serverRecord("100.131.9.9/16"));
    EXPECT_EQ(store->getServerConfig("kept").interface.address, "100.131.9.9/16");
    EXPECT_EQ(environment.countInLog("Preserving existing IP address for server tunnel kept: 100.131.9.9/16"), 1);

    // The allocated address must have been written to the file and not only kept in memory, since
    // a server file without an address is skipped on load.
    restart();
    ASSERT_TRUE(store->loadServerConfigs());
    EXPECT_EQ(store->getServerConfig(kServerId).interface.address, expected);
    EXPECT_EQ(store->getServerConfig(kServerId).interface.privateKey, fresh.interface.privateKey);
}

TEST_F(WireGuardConfigManagerTest, SetOperationsRefuseRecordWithoutKeyOrWithUnsafeId) {
    TunnelConfig withoutKey = serverRecord();
    withoutKey.interface.privateKey.clear();
    // Each case pairs a set call with the id to look up afterwards and the exact warning. The
    // warnings differ by operation or id, so each is expected once even though the log grows from
    // case to case.
    struct Case {
        const char* name;
        std::function<void(WireGuardConfigManager&)> set;
        std::string id;
        const char* warning;
    };
    const Case cases[] = {
        {"server without key", [&](auto& s) { s.setServerConfig("no-key", withoutKey); }, "no-key",
         "Attempted to set server config without a private key for tunnel: no-key"},
        {"tunnel without key", [&](auto& s) { s.setTunnelConfig("no-key", withoutKey); }, "no-key",
         "Attempted to set tunnel config without a private key for tunnel: no-key"},
        {"server at parent folder", [](auto& s) { s.setServerConfig("..", serverRecord()); }, "..",
         "Refused to set server config for a tunnel id that is not a safe folder name: .."},
        {"tunnel with separator", [](auto& s) { s.setTunnelConfig("a/b", serverRecord()); }, "a/b",
         "Refused to set tunnel config for a tunnel id that is not a safe folder name: a/b"},
        {"client empty id", [](auto& s) { s.setClientConfig("", clientRecord()); }, "",
         "Refused to set client config for a tunnel id that is not a safe folder name: "},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.set(*store);
        EXPECT_FALSE(store->hasTunnelConfig(testCase.id));
        EXPECT_EQ(environment.countInLog(testCase.warning), 1);
    }
    // A refused record must leave nothing behind on disk either. A folder that was never created
    // also counts as empty for QDir::isEmpty().
    EXPECT_TRUE(QDir(userBase() + "/serverconfigs").isEmpty());
    EXPECT_TRUE(QDir(userBase() + "/clientconfigs").isEmpty());
}

TEST_F(WireGuardConfigManagerTest, TunnelRecordWithPeerIsFiledAsClientUnchanged) {
    // setTunnelConfig takes no kind from the caller and has to choose the map itself. This record
    // ends up as a client with its address and DNS untouched, and its file is in the client
    // folder.
    const TunnelConfig record = clientRecord();
    store->setTunnelConfig(kClientId, record);

    EXPECT_TRUE(store->hasClientConfig(kClientId));
    EXPECT_TRUE(store->getServerTunnelIds().empty());
    expectSameContent(store->copyTunnelConfig(kClientId), record);
    expectSameContent(store->getClientConfig(kClientId), record);
    EXPECT_TRUE(QFileInfo::exists(confPath(false, kClientId)));
    EXPECT_EQ(environment.countInLog(QString::fromStdString("Setting tunnel config for tunnel: " + kClientId)), 1);
}

TEST_F(WireGuardConfigManagerTest, NewServerTunnelRecordSurvivesRestartInClientMode) {
    // In client mode getConfigDirectory() points to the client folder. A server record saved
    // during that mode must still go to the server folder, or loadConfigs(true) would not find it
    // after the restart.
    setDeviceMode("client");
    TunnelConfig record = serverRecord();
    // With the flag cleared and no peers, the record is still filed as a server and given an
    // address, so isServer on the incoming record is not what decides.
    record.isServer = false;
    store->setTunnelConfig(kServerId, record);
    const std::string address = store->getServerConfig(kServerId).interface.address;
    EXPECT_FALSE(address.empty());
    EXPECT_EQ(environment.countInLog(QString::fromStdString("Allocated new IP address for tunnel " + kServerId)), 1);
    EXPECT_EQ(environment.countInLog("Failed to save tunnel configs"), 0);

    restart();
    ASSERT_TRUE(store->loadConfigs(true));
    EXPECT_EQ(store->getServerTunnelIds(), std::vector<std::string>{kServerId});
    EXPECT_EQ(store->getServerConfig(kServerId).interface.address, address);
}

TEST_F(WireGuardConfigManagerTest, FilesAreOwnerOnly) {
    store->setServerConfig(kServerId, serverRecord());
    store->setClientConfig(kClientId, clientRecord());
    // Both the file and its folder are checked for each kind, because the two kinds are saved
    // through different set calls.
    for (const bool isServer : {true, false}) {
        const std::string id = isServer ? kServerId : kClientId;
        SCOPED_TRACE(id);
        EXPECT_EQ(QFileInfo(confPath(isServer, id)).permissions() & kAllPermissions, kOwnerOnlyFile);
        EXPECT_EQ(QFileInfo(tunnelDirectory(isServer, id)).permissions() & kAllPermissions, kOwnerOnlyDirectory);
    }
}

TEST_F(WireGuardConfigManagerTest, DamagedFilesAreSkippedAndOtherTunnelsLoad) {
    store->setServerConfig(kServerId, serverRecord("100.140.1.1/16"));
    store->setServerConfig("second-good", serverRecord("100.141.1.1/16"));
    // A well-formed key, so that the cases using it can fail only for the missing address, the
    // port or the octet they are meant to test.
    const QByteArray validKeyLine =
        "PrivateKey = " + QByteArray::fromStdString(ConfigTypes::bytesToBase64(keyEndingWith(1, 2))) + "\n";
    struct Case {
        const char* id;
        QByteArray content;
        const char* warning;
    };
    // Each entry is damaged in one way and names the warning it must cause. An empty file and one
    // cut off before the key share a message, so the checks below add the file's path to tell them
    // apart. In the last case the key is valid but the second octet, x, is not a number.
    const Case cases[] = {
        {"empty", "", "Ignoring config with no private key (file is empty or truncated): "},
        {"truncated", "[Interface]\nAddress = 100.150.0.1/16\n",
         "Ignoring config with no private key (file is empty or truncated): "},
        {"no-address", "[Interface]\n" + validKeyLine, "Ignoring config with no interface address: "},
        {"bad-key", "[Interface]\nPrivateKey = !!!not base64!!!\nAddress = 100.150.0.1/16\n",
         "Ignoring server config that cannot be read: "},
        {"bad-port", "[Interface]\n" + validKeyLine + "Address = 100.151.0.1/16\nListenPort = many\n",
         "Ignoring server config that cannot be read: "},
        {"bad-octet", "[Interface]\n" + validKeyLine + "Address = 100.x.0.1/16\n",
         "Ignoring server config that cannot be read: "},
    };
    for (const Case& testCase : cases) writeConf(true, testCase.id, testCase.content);
    // A tunnel folder with no config.conf in it is a different case from a damaged file and has
    // its own message.
    QDir().mkpath(tunnelDirectory(true, "no-file"));
    // Puts a plain file directly in the server folder: the file is written in its usual place,
    // renamed one level up, and the emptied folder removed. rmdir works only on an empty folder,
    // so the rename must come first. Loading must pass over this file without a word in the log.
    writeConf(true, "loose", "");
    QFile::rename(confPath(true, "loose"), userBase() + "/serverconfigs/loose.conf");
    QDir().rmdir(tunnelDirectory(true, "loose"));

    restart();
    // The load still reports success although most entries are unusable: a bad file costs only its
    // own tunnel.
    ASSERT_TRUE(store->loadServerConfigs());
    EXPECT_EQ(sortedServerIds(), (std::vector<std::string>{kServerId, "second-good"}));
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.id);
        EXPECT_EQ(environment.countInLog(testCase.warning + confPath(true, testCase.id)), 1);
    }
    EXPECT_EQ(environment.countInLog("Failed to load server config from: " + confPath(true, "no-file")), 1);
    EXPECT_EQ(environment.countInLog("loose"), 0);
}

TEST_F(WireGuardConfigManagerTest, LoadingMarksKindAndRegistersServerSubnet) {
    store->setServerConfig(kServerId, serverRecord("100.87.0.1/16"));
    TunnelConfig client = clientRecord();
    // Deliberately the wrong flag. After the restart the client reads back as false, so loading
    // sets the kind from the folder the file is in.
    client.isServer = true;
    store->setClientConfig(kClientId, client);

    restart();
    ASSERT_TRUE(store->loadServerConfigs());
    ASSERT_TRUE(store->loadClientConfigs());
    EXPECT_TRUE(store->getServerConfig(kServerId).isServer);
    EXPECT_FALSE(store->getClientConfig(kClientId).isServer);
    EXPECT_EQ(addresses->calculateDeterministicIP(kServerId, keyEndingWith(6, 7)), "100.87.6.7");
    EXPECT_EQ(environment.countInLog(
                  QString::fromStdString("NetworkAddressManager: Registered subnet 87 for interface " + kServerId)),
              1);

    // Saving what was just loaded must not add or drop the port: the server had 33535, the client
    // never had one, and no ListenPort line may appear in its file.
    ASSERT_TRUE(store->saveConfigs(true));
    ASSERT_TRUE(store->saveConfigs(false));
    QFile serverFile(confPath(true, kServerId));
    QFile clientFile(confPath(false, kClientId));
    ASSERT_TRUE(serverFile.open(QIODevice::ReadOnly) && clientFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(serverFile.readAll().contains("ListenPort = 33535"));
    EXPECT_FALSE(clientFile.readAll().contains("ListenPort"));
}

TEST_F(WireGuardConfigManagerTest, ReloadReplacesMapWithWhatIsOnDisk) {
    store->setServerConfig(kServerId, serverRecord());
    store->setServerConfig("removed-later", serverRecord());
    ASSERT_TRUE(store->loadServerConfigs());
    // Taken after a load, so it already holds the allocated address and can be compared with the
    // second load.
    const TunnelConfig first = store->getServerConfig(kServerId);
    EXPECT_EQ(sortedServerIds(), (std::vector<std::string>{kServerId, "removed-later"}));

    // Deleting the folder behind the store's back shows that a load rebuilds the map from disk. If
    // it merged instead, the deleted tunnel would still be listed.
    ASSERT_TRUE(QDir(tunnelDirectory(true, "removed-later")).removeRecursively());
    ASSERT_TRUE(store->loadServerConfigs());
    EXPECT_EQ(store->getServerTunnelIds(), std::vector<std::string>{kServerId});
    expectSameContent(store->getServerConfig(kServerId), first);
}

TEST_F(WireGuardConfigManagerTest, LookupsOfUnknownIdsThrowTheirKind) {
    store->setClientConfig(kClientId, clientRecord());
    // The id exists, but as a client. A lookup by kind must not fall back to the other map, and
    // its message names the kind that was asked for.
    EXPECT_EQ(errorOf([&] { store->getServerConfig(kClientId); }),
              "Server configuration not found for tunnel: " + kClientId);
    EXPECT_EQ(errorOf([&] { store->getCompleteClientConfig("missing"); }),
              "Client configuration not found for tunnel: missing");
    EXPECT_EQ(errorOf([&] { store->copyTunnelConfig("missing"); }),
              "Tunnel configuration not found for tunnel: missing");
    EXPECT_TRUE(store->hasTunnelConfig(kClientId));
    EXPECT_FALSE(store->hasTunnelConfig("missing"));
}

TEST_F(WireGuardConfigManagerTest, UpdateListenPortChangesOnlyKnownRecords) {
    store->setClientConfig(kClientId, clientRecord());
    store->setServerConfig(kServerId, serverRecord());

    // The port can be changed through the id alone, without naming the kind. The server is checked
    // as well, to show that only the named tunnel changed.
    EXPECT_TRUE(store->updateListenPort(kClientId, 40001));
    EXPECT_EQ(store->getClientConfig(kClientId).interface.listenPort, 40001);
    EXPECT_EQ(store->getServerConfig(kServerId).interface.listenPort, 33535);
    EXPECT_EQ(environment.countInLog(QString::fromStdString("WireGuardConfigManager: Listen port for tunnel " +
                                                            kClientId + " updated to 40001")),
              1);

    // An unknown id returns false and is logged.
    EXPECT_FALSE(store->updateListenPort("unknown", 40002));
    EXPECT_EQ(environment.countInLog("WireGuardConfigManager: Cannot update listen port, unknown tunnel unknown"), 1);
}

// How the server opened a client's path stays with that client's peer across a restart, and a writer holding a copy
// read before the path was recorded (an endpoint update, say) does not take it back out. Records of older versions,
// without the line, load as they always did.
TEST_F(WireGuardConfigManagerTest, AnOpenedPathStaysWithItsPeerThroughLaterWritesAndARestart) {
    TunnelConfig record = serverRecord("10.8.0.1/24");
    record.peers = {peerWithAddress(keyEndingWith(2, 2), "10.8.0.2/32"),
                    peerWithAddress(keyEndingWith(3, 3), "10.8.0.3/32")};
    store->setServerConfig(kServerId, record);
    // This copy is read before the path is recorded and so has no opened path. Writing it back
    // below plays the part of a slow writer with old data.
    const TunnelConfig readBefore = store->getServerConfig(kServerId);
    const ConfigTypes::OpenedPath traversed{ConfigTypes::OpenedPath::Method::NatTraversal, "198.51.100.4:45000"};
    ASSERT_TRUE(store->recordOpenedPath(kServerId, keyEndingWith(3, 3), traversed));

    // The stale copy changes only the second peer's endpoint. The store must take the new endpoint
    // and still keep the path it recorded for that peer's key, so both are expected after the
    // restart.
    TunnelConfig endpointMoved = readBefore;
    endpointMoved.peers[1].endpoint = "203.0.113.9:51820";
    store->setServerConfig(kServerId, endpointMoved);
    restart();
    ASSERT_TRUE(store->loadConfigs(true));
    const TunnelConfig loaded = store->getServerConfig(kServerId);
    // Must be an ASSERT: the lines below index the peers, and going on with fewer than two would
    // read past the end.
    ASSERT_EQ(loaded.peers.size(), 2u);
    EXPECT_FALSE(loaded.peers[0].openedPath);
    EXPECT_EQ(loaded.peers[1].openedPath, traversed);
    EXPECT_EQ(loaded.peers[1].endpoint, "203.0.113.9:51820");

    // A later opening replaces the earlier one.
    const ConfigTypes::OpenedPath relayed{ConfigTypes::OpenedPath::Method::Relay, "10.20.0.1:40002"};
    ASSERT_TRUE(store->recordOpenedPath(kServerId, keyEndingWith(3, 3), relayed));
    restart();
    ASSERT_TRUE(store->loadConfigs(true));
    EXPECT_EQ(store->getServerConfig(kServerId).peers[1].openedPath, relayed);

    // Recording needs both a known tunnel and a peer with that public key; either one missing
    // gives false.
    EXPECT_FALSE(store->recordOpenedPath(kServerId, keyEndingWith(9, 9), traversed)) << "no such peer";
    EXPECT_FALSE(store->recordOpenedPath("unknown", keyEndingWith(3, 3), traversed));
}

// Server answers, peer lists and path reports carry these values; a line break in one would add a line such as
// another private key or peer to the stored file.
TEST_F(WireGuardConfigManagerTest, AValueWithALineBreakIsRefusedAndTheStoredRecordsKeepTheirLines) {
    TunnelConfig server = serverRecord("10.8.0.1/24");
    server.peers = {peerWithAddress(keyEndingWith(2, 2), "10.8.0.2/32")};
    store->setServerConfig(kServerId, server);
    store->setTunnelConfig(kClientId, clientRecord());
    // The records are read back before the bad writes, so the comparisons use what the store
    // really holds.
    const TunnelConfig storedServer = store->getServerConfig(kServerId);
    const TunnelConfig storedClient = store->getClientConfig(kClientId);
    // Both strings start with a line break, so if they were written as they are, the rest would
    // stand on lines of its own in the file. The DNS case below uses a lone carriage return, which
    // has to be refused as well.
    const std::string otherKey = "\nPrivateKey = " + ConfigTypes::bytesToBase64(keyEndingWith(7, 7));
    const std::string otherPeer = "\r\n[Peer]\nPublicKey = " + ConfigTypes::bytesToBase64(keyEndingWith(8, 8));

    TunnelConfig address = storedClient;
    address.interface.address += otherKey;
    TunnelConfig dns = storedClient;
    dns.interface.dns.push_back("1.1.1.1\r");
    TunnelConfig endpoint = storedClient;
    endpoint.peers[0].endpoint = *endpoint.peers[0].endpoint + otherPeer;
    TunnelConfig allowedIp = storedServer;
    allowedIp.peers[0].allowedIps = {"10.8.0.2/32" + otherKey};
    struct Case {
        const char* name;
        std::function<void()> set;
    };
    const Case cases[] = {
        {"client address from a server's answer", [&] { store->setTunnelConfig(kClientId, address); }},
        {"client DNS with a carriage return", [&] { store->setClientConfig(kClientId, dns); }},
        {"client endpoint", [&] { store->setClientConfig(kClientId, endpoint); }},
        {"server peer's allowed IP from a peer list", [&] { store->setServerConfig(kServerId, allowedIp); }},
        {"opened path",
         [&] {
             EXPECT_FALSE(
                 store->recordOpenedPath(kServerId, keyEndingWith(2, 2),
                                         {ConfigTypes::OpenedPath::Method::Relay, "10.20.0.1:40002" + otherKey}));
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.set();
        // Both records are compared after every case, because a refusal must leave the earlier
        // record in place and not clear it or store part of the new one.
        expectSameContent(store->getClientConfig(kClientId), storedClient);
        expectSameContent(store->getServerConfig(kServerId), storedServer);
    }
    // Five cases give four matches here; the opened path case is checked by the false it returns.
    EXPECT_EQ(environment.countInLog("holds a line break."), 4);
    // Memory was checked in the loop; this load checks that the files were not touched by the
    // refused values either.
    restart();
    ASSERT_TRUE(store->loadConfigs(true));
    ASSERT_TRUE(store->loadConfigs(false));
    expectSameContent(store->getClientConfig(kClientId), storedClient);
    expectSameContent(store->getServerConfig(kServerId), storedServer);
}

TEST_F(WireGuardConfigManagerTest, RemoveClearsMapsAndFoldersButNeverLeavesTheTunnelFolder) {
    // One id is placed in every store the manager keeps: server map, client map, runtime configs
    // and snapshots. A single removal has to clear them all.
    store->setTunnelConfig(kServerId, serverRecord());
    store->setClientConfig(kServerId, clientRecord());
    store->setRuntimeConfig(kServerId, serverRecord());
    store->snapshotTunnelConfig(kServerId);

    store->removeTunnelConfig(kServerId);
    EXPECT_FALSE(store->hasTunnelConfig(kServerId));
    EXPECT_FALSE(store->getRuntimeConfig(kServerId));
    // If removal left the snapshot behind, this restore would bring the deleted tunnel back.
    store->restoreTunnelConfig(kServerId);
    EXPECT_FALSE(store->hasTunnelConfig(kServerId));
    EXPECT_FALSE(QFileInfo::exists(tunnelDirectory(true, kServerId)));
    EXPECT_FALSE(QFileInfo::exists(tunnelDirectory(false, kServerId)));

    // Removing an id that was never stored is not treated as an error, so no failure may be
    // logged.
    store->removeTunnelConfig("never-stored");
    EXPECT_EQ(environment.countInLog("Failed to remove"), 0);

    store->setClientConfig(kClientId, clientRecord());
    // Joined to the client folder, this id would mean clientconfigs/.., which is the user's whole
    // folder. Deleting that would take every stored tunnel with it, so the client's file must
    // still exist afterwards.
    store->removeTunnelConfig("..");
    EXPECT_TRUE(QFileInfo::exists(confPath(false, kClientId)));
}

TEST_F(WireGuardConfigManagerTest, SnapshotAndRestoreFollowEachMap) {
    // The id is first used by a client that is snapshotted and removed, then reused for a server.
    // Restoring must bring back the server state alone, without reviving the old client under the
    // same id.
    store->setClientConfig(kServerId, clientRecord());
    store->snapshotTunnelConfig(kServerId);
    store->removeTunnelConfig(kServerId);

    const TunnelConfig original = serverRecord("100.160.0.1/16");
    store->setServerConfig(kServerId, original);
    store->snapshotTunnelConfig(kServerId);
    TunnelConfig changed = original;
    // The added peer is the only difference from the snapshot, so the comparison after the restore
    // shows that the change was undone.
    changed.peers.push_back(peerWithAddress(keyEndingWith(2, 2), "100.160.2.2/32"));
    store->setServerConfig(kServerId, changed);

    store->restoreTunnelConfig(kServerId);
    expectSameContent(store->getServerConfig(kServerId), original);
    EXPECT_FALSE(store->hasClientConfig(kServerId));
}

TEST_F(WireGuardConfigManagerTest, ClientAddressAvoidsServerAndOtherPeers) {
    TunnelConfig server = serverRecord("100.140.0.1/16");
    server.peers.push_back(peerWithAddress(keyEndingWith(0, 2), "100.140.0.2/32"));
    server.peers.push_back(peerWithAddress(keyEndingWith(7, 7), "100.140.7.7/32"));
    store->setServerConfig(kServerId, server);
    // 140 is the second octet of the server's address, so derived client addresses fall in the
    // same subnet as the server and its peers.
    addresses->registerSubnet(kServerId, 140);

    struct Case {
        const char* name;
        KeyBytes key;
        std::string expected;
    };
    const Case cases[] = {
        {"free", keyEndingWith(9, 9), "100.140.9.9/32"},
        {"collides with server", keyEndingWith(0, 1, 0x24), "100.140.0.3/32"},
        {"collides with a peer", keyEndingWith(7, 7, 0x24), "100.140.7.8/32"},
        {"known peer keeps its address", keyEndingWith(0, 2), "100.140.0.2/32"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(store->allocateClientAddress(kServerId, testCase.key), testCase.expected);
    }
}

TEST_F(WireGuardConfigManagerTest, FailedSaveKeepsRecordInMemoryAndReportsPath) {
    store->setClientConfig(kClientId, clientRecord());
    // A folder where the file belongs makes the write fail.
    ASSERT_TRUE(QDir(tunnelDirectory(false, kClientId)).removeRecursively());
    // mkpath creates the folder config.conf together with the tunnel folder above it, so the path
    // exists but cannot be opened as a file.
    ASSERT_TRUE(QDir().mkpath(confPath(false, kClientId)));

    store->setClientConfig(kClientId, clientRecord());
    // The path is part of the error, so the log and getLastError() both tell which file could not
    // be written.
    const std::string expectedError = "Failed to save client config to " + confPath(false, kClientId).toStdString();
    EXPECT_EQ(store->getLastError(), expectedError);
    EXPECT_EQ(environment.countInLog(QString::fromStdString("Error: " + expectedError)), 1);
    EXPECT_EQ(environment.countInLog("Failed to save client configs to disk after setting client config."), 1);
    EXPECT_TRUE(store->hasClientConfig(kClientId));
}

TEST_F(WireGuardConfigManagerTest, CompleteConfigIsLoggedWithoutSecrets) {
    // Set before anything is stored, so that the dumps of the complete configs are logged and
    // there is text to search.
    Logger::setLogLevel(Logger::Debug);
    // Keys of 24 bytes: their Base64 text is not a key's length, so the logger's own free-text rule would let them
    // through and only the store's redaction of key lines keeps them out of the log.
    TunnelConfig record = serverRecord("100.170.0.1/16");
    // 24 bytes give 32 Base64 characters, where a real 32-byte key gives 44.
    record.interface.privateKey = KeyBytes(24, 0x5a);
    ConfigTypes::PeerConfig peer = peerWithAddress(keyEndingWith(1, 2), "100.170.1.2/32");
    peer.presharedKey = KeyBytes(24, 0x6b);
    record.peers.push_back(peer);
    store->setServerConfig(kServerId, record);
    store->setClientConfig(kClientId, record);

    expectSameContent(store->getCompleteServerConfig(kServerId), record);
    // The record has isServer set and comes back from the client map with it still set, so
    // setClientConfig leaves the flag as given; it is loading from disk that corrects it.
    expectSameContent(store->getCompleteClientConfig(kClientId), record);
    EXPECT_EQ(environment.countInLog("Generated complete server config for tunnel: "), 1);
    EXPECT_EQ(environment.countInLog("Generated complete client config for tunnel: "), 1);
    // One match from the server dump and one from the client dump. Counting the redacted lines
    // proves that the keys were reached and replaced, not that the dump was simply missing.
    EXPECT_EQ(environment.countInLog("PrivateKey = (redacted)"), 2);
    EXPECT_EQ(environment.countInLog("PresharedKey = (redacted)"), 2);
    for (const KeyBytes& secret : {*peer.presharedKey, record.interface.privateKey}) {
        EXPECT_EQ(environment.countInLog(QString::fromStdString(ConfigTypes::bytesToBase64(secret))), 0);
    }
}

TEST_F(WireGuardConfigManagerTest, DeviceModeChoosesDirectory) {
    // With no mode set, the client folder is the default. The match is exact and case-sensitive:
    // "Server" still gives the client folder and only "server" switches. The same store object
    // sees each change, so the mode is read on every call and not kept from construction.
    EXPECT_EQ(store->getConfigDirectory(), store->getClientConfigsDirectoryPath());
    setDeviceMode("Server");
    EXPECT_EQ(store->getConfigDirectory(), store->getClientConfigsDirectoryPath());
    setDeviceMode("server");
    EXPECT_EQ(store->getConfigDirectory(), store->getServerConfigsDirectoryPath());
    EXPECT_EQ(store->getServerConfigsDirectoryPath(), (userBase() + "/serverconfigs").toStdString());
}

}  // namespace
