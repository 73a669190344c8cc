#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// Tunnel configuration records, their WireGuard .conf and UAPI text forms, and key helpers.
// Keys are raw bytes (32 for a valid key); an empty vector means "no key".
namespace ConfigTypes {

using KeyBytes = std::vector<std::uint8_t>;

struct InterfaceConfig {
    KeyBytes privateKey;
    std::string address;
    std::int32_t listenPort = 0;
    std::vector<std::string> dns;
    std::optional<std::int32_t> mtu;
    std::optional<std::string> table;
    std::optional<std::string> preUp;
    std::optional<std::string> postUp;
    std::optional<std::string> preDown;
    std::optional<std::string> postDown;

    bool operator==(const InterfaceConfig&) const = default;

    std::string getPrivateKeyBase64() const;
    std::string getPrivateKeyHex() const;
};

// A client's path that its server opened itself, and where it pointed the client's peer then: a traversed or
// relayed client stands at an address that looks like any other.
struct OpenedPath {
    enum class Method { NatTraversal, Relay };
    Method method = Method::NatTraversal;
    std::string endpoint;

    bool operator==(const OpenedPath&) const = default;
};

struct PeerConfig {
    static constexpr std::int32_t kDefaultPersistentKeepaliveSeconds = 25;

    KeyBytes publicKey;
    std::optional<KeyBytes> presharedKey;
    std::optional<std::string> endpoint;
    std::vector<std::string> allowedIps;
    std::optional<std::int32_t> persistentKeepalive = kDefaultPersistentKeepaliveSeconds;
    // Kept in memory only, so that a server can produce its client's configuration later.
    std::optional<KeyBytes> privateKey;
    std::optional<std::uint64_t> rxBytes;
    std::optional<std::uint64_t> txBytes;
    std::optional<std::uint64_t> lastHandshakeTimeSec;
    std::optional<std::uint64_t> lastHandshakeTimeNsec;
    // Kept with a server's stored record of the client, never handed to WireGuard.
    std::optional<OpenedPath> openedPath;

    bool operator==(const PeerConfig&) const = default;

    std::string getPublicKeyBase64() const;
    std::string getPublicKeyHex() const;
    std::optional<std::string> getPresharedKeyHex() const;

    // Throws std::runtime_error when the peer has no public key; false when the file cannot be written.
    bool saveToFile(const std::string& path) const;
    // False when the file cannot be opened; bad content throws as TunnelConfig::loadFromFile does.
    bool loadFromFile(const std::string& path);
};

struct TunnelConfig {
    TunnelConfig();

    std::string id;
    InterfaceConfig interface;
    std::vector<PeerConfig> peers;
    std::chrono::system_clock::time_point createdAt;
    std::chrono::system_clock::time_point updatedAt;
    bool isServer = false;

    void setDefaultDns();

    // Each throws std::invalid_argument for a value that holds a line break.
    std::string toConfString() const;
    std::string toCompactConfString() const;
    std::string toClientConfString() const;
    std::string toFullTunnelConfString() const;

    // Reads .conf text into this record. Bad content throws std::runtime_error (Base64),
    // std::invalid_argument or std::out_of_range (numbers), abandoning the rest of the text.
    void loadFromStream(std::istream& input);
    // False only when the file cannot be opened; otherwise as loadFromStream.
    bool loadFromFile(const std::string& path);
    // Atomic replace; the file is readable by its owner only. False on any failure.
    bool saveToFile(const std::string& path) const;

    // UAPI "key=value" lines without terminators; resolves peer endpoint names (blocking).
    std::vector<std::string> toUapiString() const;
};

// The configuration a server generates for one of its clients.
struct ClientConfig : TunnelConfig {
    static constexpr std::int64_t kUnsetMarker = std::numeric_limits<std::int64_t>::min();

    std::string label = "1";
    std::int64_t marker = kUnsetMarker;
    std::optional<KeyBytes> publicKey;
};

// Throws std::runtime_error when the key is not 32 bytes or the derivation fails.
KeyBytes derivePublicKey(const KeyBytes& privateKey);
// Never fails: pieces that are not hexadecimal give 0 or the value of their first digit.
KeyBytes hexToBytes(const std::string& text);
std::string bytesToHex(const KeyBytes& bytes);
std::string bytesToBase64(const KeyBytes& bytes);
KeyBytes generatePrivateKey();
std::int32_t getConfiguredListenPort();
std::string defaultServerAddress();

// Parses the text of a UAPI "get=1" reply. Bad numbers throw std::invalid_argument or
// std::out_of_range; the result is otherwise always present.
std::optional<TunnelConfig> parseUapiConfig(const std::string& text);
// Replaces a host name in "host:port" by its first address; IPv6 results come back bracketed.
std::string resolveEndpointForUapi(const std::string& endpoint);

}  // namespace ConfigTypes
