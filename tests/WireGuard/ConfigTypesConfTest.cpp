/*
 * Checks the text form of tunnel configurations: writing a record in several layouts, parsing text
 * back, and saving to and loading from files. Writer tests start from one well-filled record and
 * compare exact text, while reader tests parse a string into a new record and compare fields. The
 * long layout must read back with equal interface and peers; the other layouts leave fields out.
 * Unknown keys are skipped, whereas malformed numbers and malformed Base64 raise exceptions. The
 * file tests use a temporary directory and also look at file permissions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "KeyPair.h"
#include "TestKeys.h"
#include "WireGuard/ConfigTypes.h"

namespace ConfigTypes {
namespace {

// Fixed keys, so that expected texts can be written out.
const KeyBytes kPresharedKey(32, 0x33);
// A key of 32 bytes becomes 44 Base64 characters, the last one being padding. The bad-input cases
// below rely on this when they cut the text to 43.
const std::string kPrivateKeyBase64 = "ERERERERERERERERERERERERERERERERERERERERERE=";
const std::string kPeerKeyBase64 = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";
const std::string kPresharedKeyBase64 = "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=";

// The two peers differ on purpose. The first has its optional settings filled in, the second has
// just a key, so that one record shows both what is written for a set field and what is left out
// or defaulted.
TunnelConfig fullRecord() {
    TunnelConfig config;
    config.isServer = true;
    config.interface.privateKey = kPrivateKey;
    config.interface.address = "100.87.0.1/16";
    config.interface.listenPort = 33535;
    config.interface.dns = {"1.1.1.1", "1.0.0.1"};
    config.interface.mtu = 1280;
    config.interface.table = "off";
    config.interface.preUp = "echo up";
    config.interface.postDown = "echo down";
    PeerConfig peer;
    peer.publicKey = kPeerKey;
    peer.presharedKey = kPresharedKey;
    peer.endpoint = "203.0.113.7:51820";
    peer.allowedIps = {"100.87.0.2/32", "fd00::2/128"};
    // An explicit zero must be written as zero. The second peer leaves the field alone and is
    // written with the default of 25, so the two cases can be told apart.
    peer.persistentKeepalive = 0;
    config.peers.push_back(peer);
    PeerConfig second;
    // Reuses the private key merely as a second, different value; nothing in these tests needs the
    // keys to form a pair.
    second.publicKey = kPrivateKey;
    config.peers.push_back(second);
    return config;
}

// Parses into a fresh record, so fields that the text does not mention keep their defaults.
// Exceptions pass through to the caller, which the bad-content tests depend on.
TunnelConfig read(const std::string& text) {
    TunnelConfig config;
    std::istringstream input(text);
    config.loadFromStream(input);
    return config;
}

// Lists are joined with a bare comma, and a blank line precedes each peer section. Fields the
// second peer lacks, such as Endpoint, produce no line at all instead of an empty one.
TEST(ConfigTypesConfTest, FullFormWritesEveryPresentField) {
    EXPECT_EQ(fullRecord().toConfString(),
              "[Interface]\n"
              "PrivateKey = " +
                  kPrivateKeyBase64 +
                  "\n"
                  "Address = 100.87.0.1/16\n"
                  "ListenPort = 33535\n"
                  "DNS = 1.1.1.1,1.0.0.1\n"
                  "MTU = 1280\n"
                  "Table = off\n"
                  "PreUp = echo up\n"
                  "PostDown = echo down\n"
                  "\n[Peer]\n"
                  "PublicKey = " +
                  kPeerKeyBase64 +
                  "\n"
                  "PresharedKey = " +
                  kPresharedKeyBase64 +
                  "\n"
                  "Endpoint = 203.0.113.7:51820\n"
                  "AllowedIPs = 100.87.0.2/32,fd00::2/128\n"
                  "PersistentKeepalive = 0\n"
                  "\n[Peer]\n"
                  "PublicKey = " +
                  kPrivateKeyBase64 +
                  "\n"
                  "PersistentKeepalive = 25\n");
}

// Besides the blanks around the equals sign, this form loses Table, PreUp and PostDown. The empty
// line before a peer section stays.
TEST(ConfigTypesConfTest, CompactFormDropsBlanksAndHooks) {
    EXPECT_EQ(fullRecord().toCompactConfString(),
              "[Interface]\n"
              "PrivateKey=" +
                  kPrivateKeyBase64 +
                  "\n"
                  "Address=100.87.0.1/16\n"
                  "ListenPort=33535\n"
                  "DNS=1.1.1.1,1.0.0.1\n"
                  "MTU=1280\n"
                  "\n[Peer]\n"
                  "PublicKey=" +
                  kPeerKeyBase64 +
                  "\n"
                  "PresharedKey=" +
                  kPresharedKeyBase64 +
                  "\n"
                  "Endpoint=203.0.113.7:51820\n"
                  "AllowedIPs=100.87.0.2/32,fd00::2/128\n"
                  "PersistentKeepalive=0\n"
                  "\n[Peer]\n"
                  "PublicKey=" +
                  kPrivateKeyBase64 +
                  "\n"
                  "PersistentKeepalive=25\n");
}

// The isServer flag decides about ListenPort, not the value: a client with port 51820 gets no
// line, and a server with port 0 gets one. PrivateKey and Address are written even when they are
// empty.
TEST(ConfigTypesConfTest, ListenPortOnlyForServersAndNoPeerSectionWithoutPeers) {
    TunnelConfig client;
    client.interface.listenPort = 51820;
    EXPECT_EQ(client.toConfString(), "[Interface]\nPrivateKey = \nAddress = \n");
    EXPECT_EQ(client.toCompactConfString(), "[Interface]\nPrivateKey=\nAddress=\n");
    TunnelConfig server;
    server.isServer = true;
    EXPECT_NE(server.toConfString().find("ListenPort = 0\n"), std::string::npos);
    EXPECT_NE(server.toCompactConfString().find("ListenPort=0\n"), std::string::npos);
}

TEST(ConfigTypesConfTest, SinglePeerGeneratorsWriteOnlyTheFirstPeer) {
    auto config = fullRecord();
    // The client form omits ListenPort although the record is marked as a server, and it also
    // leaves out MTU and the preshared key.
    EXPECT_EQ(config.toClientConfString(),
              "[Interface]\nPrivateKey=" + kPrivateKeyBase64 +
                  "\nAddress=100.87.0.1/16\nDNS=1.1.1.1,1.0.0.1\n\n[Peer]\nPublicKey=" + kPeerKeyBase64 +
                  "\nEndpoint=203.0.113.7:51820\nAllowedIPs=100.87.0.2/32,fd00::2/128\nPersistentKeepalive=0\n");
    // The full-tunnel form replaces the peer's own AllowedIPs with the IPv4 and IPv6 default
    // routes. It keeps ListenPort but has no Endpoint and no PersistentKeepalive.
    EXPECT_EQ(config.toFullTunnelConfString(),
              "[Interface]\nPrivateKey=" + kPrivateKeyBase64 +
                  "\nAddress=100.87.0.1/16\nListenPort=33535\nDNS=1.1.1.1,1.0.0.1\n\n[Peer]\nPublicKey=" +
                  kPeerKeyBase64 + "\nAllowedIPs=0.0.0.0/0,::/0\n");
}

TEST(ConfigTypesConfTest, RoundTripKeepsInterfaceAndPeers) {
    auto original = fullRecord();
    auto copy = read(original.toConfString());
    EXPECT_EQ(copy.interface, original.interface);
    EXPECT_EQ(copy.peers, original.peers);
    // Neither the id nor the server flag is part of the text. The copy therefore has an id of its
    // own and the default flag, and code that loads a server's record must set the flag itself.
    EXPECT_NE(copy.id, original.id);
    EXPECT_FALSE(copy.isServer);

    auto compact = read(original.toCompactConfString());
    // The interface is not compared as a whole here, because the compact text lacks the table and
    // hook settings of the original.
    EXPECT_EQ(compact.interface.privateKey, original.interface.privateKey);
    EXPECT_EQ(compact.peers, original.peers);
}

TEST(ConfigTypesConfTest, ReaderToleratesLayoutVariants) {
    const std::string lf = "[Interface]\nPrivateKey = " + kPrivateKeyBase64 +
                           "\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1, 1.0.0.1\n\n[Peer]\nPublicKey = " + kPeerKeyBase64 +
                           "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.1:51820\n";
    const TunnelConfig expected = read(lf);
    // Pins the baseline first. Without these checks, a reader that misread all layouts in the same
    // way would still pass the comparisons below.
    ASSERT_EQ(expected.interface.privateKey, kPrivateKey);
    ASSERT_EQ(expected.interface.dns, (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
    ASSERT_EQ(expected.peers.size(), 1u);
    ASSERT_EQ(expected.peers[0].allowedIps, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));

    std::string crlf;
    // Turns each line feed into carriage return plus line feed. The reader must strip the carriage
    // return, or it would end up in keys and addresses.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Covers Windows line ends, comment lines before and after the sections, irregular blanks
    // together with unknown keys, and a missing interface header.
    const std::string variants[] = {
        crlf,
        "# a comment\n" + lf + "# trailing comment\n",
        "  [Interface]  \n\tPrivateKey=" + kPrivateKeyBase64 +
            "\nAddress=10.0.0.2/32\nDNS=1.1.1.1 ,  1.0.0.1\nUnknownKey = 1\n[Peer]\nPublicKey=" + kPeerKeyBase64 +
            "\nAllowedIPs=0.0.0.0/0,::/0\nEndpoint=192.0.2.1:51820\nUnknownPeerKey = x\n",
        // No [Interface] header: the text starts in the interface section.
        "PrivateKey = " + kPrivateKeyBase64 + "\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1,1.0.0.1\n[Peer]\nPublicKey = " +
            kPeerKeyBase64 + "\nAllowedIPs = 0.0.0.0/0,::/0\nEndpoint = 192.0.2.1:51820\n",
    };
    for (const auto& text : variants) {
        SCOPED_TRACE(text);
        auto config = read(text);
        EXPECT_EQ(config.interface, expected.interface);
        EXPECT_EQ(config.peers, expected.peers);
    }
}

// The stored form keeps how a server opened a client's path; what goes anywhere else never carries it.
TEST(ConfigTypesConfTest, AnOpenedPathIsKeptOnlyInTheStoredForm) {
    TunnelConfig config = fullRecord();
    config.peers[0].openedPath = OpenedPath{OpenedPath::Method::NatTraversal, "198.51.100.4:45000"};
    // The second peer uses the other method, so the round trip below covers both, while the
    // written text is spelled out for the first alone.
    config.peers[1].openedPath = OpenedPath{OpenedPath::Method::Relay, "10.20.0.1:40002"};
    const std::string stored = config.toConfString();
    EXPECT_NE(stored.find("PersistentKeepalive = 0\nOpenedPath = NATTraversal 198.51.100.4:45000\n"), std::string::npos)
        << stored;
    EXPECT_EQ(read(stored).peers, config.peers);
    // These three layouts must not mention the path, even though the record they are made from
    // carries it.
    for (const std::string& other :
         {config.toCompactConfString(), config.toClientConfString(), config.toFullTunnelConfString()})
        EXPECT_EQ(other.find("OpenedPath"), std::string::npos) << other;

    // An unknown method word, a missing address and a blank in place of the address each leave
    // openedPath unset without an exception. The Endpoint line that follows shows that parsing
    // goes on with the same peer.
    for (const char* unreadable : {"Direct 198.51.100.4:45000", "NATTraversal", "NATTraversal "}) {
        SCOPED_TRACE(unreadable);
        const auto peers = read(std::string("[Peer]\nPublicKey = ") + kPeerKeyBase64 + "\nOpenedPath = " + unreadable +
                                "\nEndpoint = 203.0.113.7:51820\n")
                               .peers;
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_FALSE(peers[0].openedPath);
        EXPECT_EQ(peers[0].endpoint, "203.0.113.7:51820");
    }
}

TEST(ConfigTypesConfTest, ReaderSkipsWhatItDoesNotKnow) {
    // Key names and section headers are case sensitive, so privatekey and [interface] are ignored.
    // A line without a key or without an equals sign is skipped too.
    auto config =
        read("[Interface]\nprivatekey = " + kPrivateKeyBase64 +
             "\nAddress = 10.0.0.2/32\rDNS = 1.1.1.1\nAddress = \n= value\nno equals sign\n[interface]\n[Peer]\n");
    EXPECT_TRUE(config.interface.privateKey.empty());
    // The later, empty Address line replaces the earlier value: the last occurrence wins.
    EXPECT_EQ(config.interface.address, "");
    // A peer header with nothing below it still adds a peer, which equals a default-constructed
    // one.
    ASSERT_EQ(config.peers.size(), 1u);
    EXPECT_EQ(config.peers[0], PeerConfig());
}

TEST(ConfigTypesConfTest, SectionsMayInterleave) {
    // An interface section between two peers must neither drop the first peer nor merge it with
    // the second, since each peer header starts a new entry.
    auto config = read("[Peer]\nPublicKey = " + kPeerKeyBase64 + "\n[Interface]\nAddress = 10.0.0.1/24\nMTU = 1400\n" +
                       "[Peer]\nPublicKey = " + kPrivateKeyBase64 + "\nrx_bytes = 10\ntx_bytes = 20\n" +
                       "last_handshake_time_sec = 30\nlast_handshake_time_nsec = 40\nListenPort = 7\n");
    EXPECT_EQ(config.interface.address, "10.0.0.1/24");
    EXPECT_EQ(config.interface.mtu, 1400);
    // ListenPort stood in a peer section, where it is an unknown key, so the interface keeps its
    // default of 0.
    EXPECT_EQ(config.interface.listenPort, 0);
    ASSERT_EQ(config.peers.size(), 2u);
    EXPECT_EQ(config.peers[0].publicKey, kPeerKey);
    EXPECT_EQ(config.peers[1].publicKey, kPrivateKey);
    EXPECT_EQ(config.peers[1].rxBytes, 10u);
    EXPECT_EQ(config.peers[1].txBytes, 20u);
    EXPECT_EQ(config.peers[1].lastHandshakeTimeSec, 30u);
    EXPECT_EQ(config.peers[1].lastHandshakeTimeNsec, 40u);
}

// Follows std::stoi, which stops at the first character that is not part of the number: 51820abc
// gives 51820. This is also why a remark after the MTU value does no harm.
TEST(ConfigTypesConfTest, NumbersAreReadUpToTheFirstOtherCharacter) {
    auto config = read("ListenPort = 51820abc\nMTU = 1420 # jumbo\n");
    EXPECT_EQ(config.interface.listenPort, 51820);
    EXPECT_EQ(config.interface.mtu, 1420);
}

// Input that must make the reader throw, with the complete text expected from what().
struct BadContent {
    std::string text;
    std::string message;
};

class ConfigTypesBadConfTest : public ::testing::TestWithParam<BadContent> {};

// The message is compared in full. Standard libraries word their own stoi errors differently, so
// the reader has to supply this fixed wording itself wherever the library's text does not match.
TEST_P(ConfigTypesBadConfTest, ThrowsTheDocumentedError) {
    try {
        read(GetParam().text);
        // Reached when read returns normally. It records the failure without ending the test.
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

// Cutting the key to 43 characters removes its padding, and the text with dashes and underscores
// uses the URL variant of the alphabet; both are rejected. 99999999999 does not fit a 32-bit int,
// and the tx_bytes value exceeds 64 bits.
INSTANTIATE_TEST_SUITE_P(
    BadContent, ConfigTypesBadConfTest,
    ::testing::Values(BadContent{"PrivateKey = not*base64\n", "Failed to decode Base64 string."},
                      BadContent{"PrivateKey = " + kPrivateKeyBase64.substr(0, 43) + "\n",
                                 "Failed to decode Base64 string."},
                      BadContent{"[Peer]\nPresharedKey = -_-_\n", "Failed to decode Base64 string."},
                      BadContent{"ListenPort = abc\n", "invalid stoi argument"},
                      BadContent{"MTU = 99999999999\n", "stoi argument out of range"},
                      BadContent{"[Peer]\nPersistentKeepalive = never\n", "invalid stoi argument"},
                      BadContent{"[Peer]\nrx_bytes = x\n", "invalid stoull argument"},
                      BadContent{"[Peer]\ntx_bytes = 99999999999999999999999\n", "stoull argument out of range"}));

// Four characters decode to the three bytes A, B and C, and the reader does not insist on 32. Code
// that needs a full-length key must check the size after loading.
TEST(ConfigTypesConfTest, ShortKeysAreKeptAsRead) {
    auto config = read("PrivateKey = QUJD\n");
    EXPECT_EQ(config.interface.privateKey, (KeyBytes{'A', 'B', 'C'}));
}

TEST(ConfigTypesConfTest, HugeLinesAreReadWithoutCrashing) {
    // Each of the two lines carries 1048576 repeated characters. The second consists of equals
    // signs alone, so it has no key name and adds nothing.
    auto config = read("Address = " + std::string(1 << 20, 'a') + "\n" + std::string(1 << 20, '=') + "\n");
    EXPECT_EQ(config.interface.address.size(), 1u << 20);
}

class ConfFileTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test works with an invalid
    // directory.
    void SetUp() override { ASSERT_TRUE(directory_.isValid()); }
    std::string path(const std::string& name) const { return directory_.filePath(name.c_str()).toStdString(); }

    // Deletes the directory and its contents when the fixture is destroyed after each test.
    QTemporaryDir directory_;
};

// Yields an empty string when the file cannot be opened, so a missing file shows up as a mismatch
// in the comparison.
std::string fileText(const std::string& path) {
    std::ifstream input(path);
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

TEST_F(ConfFileTest, SaveReplacesTheFileWithOwnerOnlyContent) {
    const auto file = path("config.conf");
    // Creates the target with the process's default permissions, so the later mode check also
    // shows that replacing a file does not keep a wider mode.
    std::ofstream(file) << "old content\n";
    auto config = fullRecord();
    ASSERT_TRUE(config.saveToFile(file));
    EXPECT_EQ(fileText(file), config.toConfString());
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also contains.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    TunnelConfig loaded;
    ASSERT_TRUE(loaded.loadFromFile(file));
    EXPECT_EQ(loaded.interface, config.interface);
    EXPECT_EQ(loaded.peers, config.peers);
    // Exactly one directory entry may remain, so a save must not leave a temporary file beside the
    // target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_.path().toStdString()),
                            std::filesystem::directory_iterator()),
              1);
}

// Saving does not create parent directories; the caller has to make them first.
TEST_F(ConfFileTest, SaveIntoMissingDirectoryFailsAndCreatesNothing) {
    EXPECT_FALSE(fullRecord().saveToFile(path("missing/config.conf")));
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

// A failed open must not clear the record, so the caller can go on using the earlier interface
// settings.
TEST_F(ConfFileTest, LoadOfMissingFileLeavesTheRecordAlone) {
    TunnelConfig config = fullRecord();
    const auto before = config.interface;
    EXPECT_FALSE(config.loadFromFile(path("absent.conf")));
    EXPECT_EQ(config.interface, before);
}

TEST_F(ConfFileTest, SinglePeerFileRoundTripsWithTrimmedAllowedIps) {
    const auto file = path("peer.conf");
    PeerConfig peer = fullRecord().peers[0];
    ASSERT_TRUE(peer.saveToFile(file));
    // The single-peer file separates the list with a comma and a blank, unlike the full
    // configuration. The reader trims the entries, so the loaded peer still compares equal.
    EXPECT_NE(fileText(file).find("AllowedIPs = 100.87.0.2/32, fd00::2/128\n"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    PeerConfig loaded;
    ASSERT_TRUE(loaded.loadFromFile(file));
    EXPECT_EQ(loaded, peer);
    EXPECT_FALSE(PeerConfig().loadFromFile(path("absent.conf")));
}

// A missing public key is reported by an exception, while a path that cannot be written gives
// false, so callers have two kinds of failure to handle. The refusal must also leave no file
// behind.
TEST_F(ConfFileTest, SinglePeerWithoutKeyIsRefused) {
    try {
        PeerConfig().saveToFile(path("peer.conf"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot save peer configuration: Public key is missing or empty.");
    }
    EXPECT_FALSE(std::filesystem::exists(path("peer.conf")));
}

}  // namespace
}  // namespace ConfigTypes
