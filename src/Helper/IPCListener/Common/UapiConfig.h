#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// One peer of a UAPI "set" configuration. Absent and zero (or an all-zero key) are the same thing.
struct UapiPeer {
    std::string publicKey;
    std::optional<std::string> presharedKey;
    std::optional<std::string> endpoint;
    std::optional<std::int32_t> persistentKeepalive;
    std::vector<std::string> allowedIps;

    bool operator==(const UapiPeer& other) const = default;
};

struct UapiParseResult;
struct UapiSetBatches;

// The interface keys and peers of a UAPI "set" text, as the helper last applied it to a tunnel process.
struct UapiConfig {
    std::optional<std::string> privateKey;
    std::optional<std::int32_t> listenPort;
    std::optional<std::uint32_t> fwmark;
    // Keyed by the public-key text, in byte order; every walk over peers follows this order.
    std::map<std::string, UapiPeer> peers;

    bool operator==(const UapiConfig& other) const = default;

    static UapiParseResult parse(const std::vector<std::string>& lines);
    // The smallest list of "set=1" batches that turns current into wanted. Peers that wanted does not
    // mention are removed; no batch ever replaces all peers.
    static UapiSetBatches diffToSetBatch(const UapiConfig& current, const UapiConfig& wanted);
};

struct UapiParseResult {
    bool succeeded = false;
    UapiConfig config;  // what was built up to the first rejected line
    std::string parseError;
};

struct UapiSetBatches {
    bool hasChanges = false;
    // Each batch starts with "set=1" and has at least one more line; each is sent and acknowledged alone.
    std::vector<std::vector<std::string>> batches;
};
