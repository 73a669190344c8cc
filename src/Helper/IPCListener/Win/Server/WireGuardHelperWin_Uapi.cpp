// The UAPI client: reading and writing a tunnel process's configuration over its control socket.
#include <algorithm>
#include <optional>
#include <thread>

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Helper/IPCListener/Win/WireGuardProcess/UapiSetLines.h"
#include "Helper/IPCListener/Win/WireGuardProcess/UapiText.h"
#include "Os/WireGuardControlSocket.h"
#include "Utils/CoreLogger.h"

namespace {

// A tunnel process answers get and set at once; one that does not within this limit is stuck.
constexpr std::chrono::milliseconds kUapiExchangeLimitMs{5000};
// A get reply carries about 300 bytes per peer; this leaves room for many thousands.
constexpr std::size_t kMaxUapiReplyBytes = 8 * 1024 * 1024;
// Waited only after an acknowledged release, between its reply and the set that follows; a failed
// or refused release goes on without the pause.
constexpr std::chrono::milliseconds kSocketReleasePauseMs{100};
// Linux's EADDRINUSE with a negative sign, the form in which a reply carries it: errno=-98.
constexpr std::int64_t kPortInUseErrno = -98;
// The empty line ends a request; setText() closes the requests it builds in the same way.
constexpr const char* kGetRequest = "get=1\n\n";
// A complete request of its own, with its own closing empty line, so it is sent and answered
// before the real set goes over the same connection.
constexpr const char* kSocketReleaseRequest = "set=1\nlisten_port=0\n\n";
constexpr const char* kPortRejectedNote = " (listen_port rejected: port in use or reserved)";

// Serves get and set replies alike, as both report an errno. An empty reply holds none and counts
// as a failure, and errno=-98 does not match because a minus follows the equals sign.
bool succeeded(const std::string& reply) { return reply.find("errno=0") != std::string::npos; }

bool rejectsPort(const std::string& reply) { return parseUapiErrno(reply) == kPortInUseErrno; }

// Joins lines into one request: {"set=1", "listen_port=51820"} becomes
// "set=1\nlisten_port=51820\n\n". It adds no set=1 itself, so the caller's list has to begin with
// it.
std::string setText(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text + "\n";
}

// The key of a refused line for the log: never its value, which may be a secret, nor odd characters.
std::string loggableKey(const std::string& line) {
    constexpr std::size_t kMaxLoggedKey = 32;
    // A line without '=' is taken whole, because substr() with npos runs to the end of the string.
    const std::string key = line.substr(0, line.find('='));
    // A key such as listen_port passes; an empty one, one over 32 characters or one with capitals,
    // digits or spaces is logged as "?".
    const bool plain = !key.empty() && key.size() <= kMaxLoggedKey &&
                       std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    return plain ? key : "?";
}

// Flattens the batches in sending order, so that the peers can be counted over the whole change
// and not batch by batch.
std::vector<std::string> allLines(const std::vector<std::vector<std::string>>& batches) {
    std::vector<std::string> lines;
    for (const auto& batch : batches) lines.insert(lines.end(), batch.begin(), batch.end());
    return lines;
}

}  // namespace

// Judges a configuration before a socket is opened: the first line with a problem refuses the
// whole of it. The set methods below count the peers again but do not repeat this check of the
// lines.
bool WireGuardHelperWin::isSendableConfiguration(const std::u16string& interfaceName,
                                                 const std::vector<std::u16string>& wideLines) const {
    const std::string name = toUtf8(interfaceName);
    const std::vector<std::string> lines = toUtf8Lines(wideLines);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        // The verdict depends on whether the requesting user is root; an empty problem text means
        // that the line is accepted.
        const std::string problem = uapiSetLineProblem(lines[index], requestCaller.isRoot());
        if (problem.empty()) continue;
        CoreLogger::error("Refusing configuration for interface " + name + " from uid " +
                              std::to_string(requestCaller.uid) + ": line " + std::to_string(index + 1) + " (" +
                              loggableKey(lines[index]) + "): " + problem,
                          __FILE__, __LINE__);
        return false;
    }
    // No get reply exists yet, so this counts just the peers the lines themselves bring. The set
    // methods count again with what the tunnel reports.
    return staysWithinPeerLimit(name, {}, lines);
}

// Takes the peer keys from a get reply, works out which peers would exist after the lines, and
// compares their number with the limit. An empty reply stands for a tunnel without peers. Exactly
// kMaxPeersPerTunnel peers still pass; one more is refused.
bool WireGuardHelperWin::staysWithinPeerLimit(const std::string& interfaceName, const std::string& getReply,
                                              const std::vector<std::string>& lines) const {
    const std::size_t peers = peersAfterSet(uapiPeerKeys(getReply), lines).size();
    if (peers <= kMaxPeersPerTunnel) return true;
    CoreLogger::error("Refusing configuration for interface " + interfaceName + ": it would hold " +
                          std::to_string(peers) + " peers, at most " + std::to_string(kMaxPeersPerTunnel) +
                          " are allowed per tunnel",
                      __FILE__, __LINE__);
    return false;
}

// Does one get exchange on a connection of its own and hands the reply to processTransferStats()
// before returning it. An invalid name, a socket error and a missing reply all give an empty
// string, with the cause in the log. The returned text is not redacted, so it must not be logged
// as it stands.
std::string WireGuardHelperWin::getConfiguration(const std::u16string& interfaceName) {
    if (!isValidInterfaceName(interfaceName)) {
        CoreLogger::error("Invalid parameters for getting configuration: interfaceName=" + toUtf8(interfaceName),
                          __FILE__, __LINE__);
        return {};
    }
    const std::string name = toUtf8(interfaceName);
    Os::WireGuardControlSocket socket;
    // The socket calls return 0 on success, so the branch is entered just for an error, whose
    // number goes into the log.
    if (const int error = socket.open(name)) {
        CoreLogger::error("Failed to open pipe for interface " + name + ". Error: " + std::to_string(error), __FILE__,
                          __LINE__);
        return {};
    }
    if (const int error = socket.send(kGetRequest, kUapiExchangeLimitMs)) {
        CoreLogger::error(
            "Failed to write 'get=1' command to pipe for interface " + name + ". Error: " + std::to_string(error),
            __FILE__, __LINE__);
        return {};
    }
    std::string reply = socket.receiveReply(kUapiExchangeLimitMs, kMaxUapiReplyBytes);
    socket.close();
    if (reply.empty()) {
        CoreLogger::warning("No response received from the pipe for 'get=1' command.", __FILE__, __LINE__);
        return {};
    }
    processTransferStats(interfaceName, reply);
    return reply;
}

// Runs up to three exchanges in a fixed order: a get to learn what the tunnel holds, a release of
// the UDP socket if the port or key is named, then the set itself. The cache is updated after an
// accepted set and forgotten once a set was attempted and not confirmed. portInUse can be true
// only together with a false result.
bool WireGuardHelperWin::setConfiguration(const std::u16string& interfaceName,
                                          const std::vector<std::u16string>& wideLines, bool& portInUse) {
    // Cleared before the first return, so that a failure on the way to the set is not taken for a
    // port conflict.
    portInUse = false;
    if (!isValidInterfaceName(interfaceName) || wideLines.empty()) {
        CoreLogger::error("Invalid parameters for setting configuration: interfaceName=" + toUtf8(interfaceName),
                          __FILE__, __LINE__);
        return false;
    }
    const std::string name = toUtf8(interfaceName);
    const std::vector<std::string> lines = toUtf8Lines(wideLines);
    // One connection for the get, the release and the set.
    Os::WireGuardControlSocket socket;
    if (const int error = socket.open(name)) {
        CoreLogger::error("Failed to open pipe for interface " + name + ". Error: " + std::to_string(error), __FILE__,
                          __LINE__);
        return false;
    }
    // A get that cannot be sent ends the attempt, whereas a get without a reply, below, is only a
    // warning.
    if (const int error = socket.send(kGetRequest, kUapiExchangeLimitMs)) {
        CoreLogger::error(
            "Failed to write 'get=1' command to pipe for interface " + name + ". Error: " + std::to_string(error),
            __FILE__, __LINE__);
        return false;
    }
    const std::string current = socket.receiveReply(kUapiExchangeLimitMs, kMaxUapiReplyBytes);
    // Going on with an empty reply has two effects: the peer count starts from zero, and the
    // socket release is skipped because succeeded() is false for empty text.
    if (current.empty()) {
        CoreLogger::warning("No response received from the pipe for 'get=1' command.", __FILE__, __LINE__);
    } else {
        CoreLogger::info("Current configuration for interface " + name + ":\n" + redactUapiSecrets(current), __FILE__,
                         __LINE__);
    }
    // A set without replace_peers adds to the peers the tunnel holds already.
    if (!staysWithinPeerLimit(name, current, lines)) return false;

    // The keys are matched with their '=' from the start of the line. A set that names peers alone
    // gives false and leaves the UDP socket as it is.
    const bool changesSocket = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("listen_port=") || line.starts_with("private_key=");
    });
    // The process gives up its UDP socket first, so that the new port or key binds afresh.
    if (changesSocket && succeeded(current)) {
        CoreLogger::info("Releasing UDP socket before applying new configuration for interface " + name, __FILE__,
                         __LINE__);
        // The release is a preparation, not a condition: if it cannot be sent or is refused, the
        // set is still tried and its own reply decides.
        if (const int error = socket.send(kSocketReleaseRequest, kUapiExchangeLimitMs)) {
            CoreLogger::warning(
                "Failed to send socket release command, continuing anyway. Error: " + std::to_string(error), __FILE__,
                __LINE__);
        } else {
            // This reply has to be read before the next request, or the read after the set would
            // find the answer to the release.
            const std::string released = socket.receiveReply(kUapiExchangeLimitMs, kMaxUapiReplyBytes);
            if (succeeded(released)) {
                CoreLogger::info("Successfully released UDP socket for interface " + name, __FILE__, __LINE__);
                std::this_thread::sleep_for(kSocketReleasePauseMs);
            } else {
                CoreLogger::warning("Socket release returned: " + released, __FILE__, __LINE__);
            }
        }
    }

    // The set=1 header is put in front here, while updateConfigCache() later receives the lines
    // without it.
    std::vector<std::string> batch{"set=1"};
    batch.insert(batch.end(), lines.begin(), lines.end());
    const std::string request = setText(batch);
    CoreLogger::info("Sending configuration command to Quillmere-WireGuard-go instance for interface " + name + ":\n" +
                         redactUapiSecrets(request),
                     __FILE__, __LINE__);
    // A failed write does not show how much the process took in, and the release may have worked
    // already, so the cached entry is dropped. The next incremental call then applies the full
    // configuration.
    if (const int error = socket.send(request, kUapiExchangeLimitMs)) {
        CoreLogger::error(
            "Failed to write configuration to pipe for interface " + name + ". Error: " + std::to_string(error),
            __FILE__, __LINE__);
        forgetCachedConfiguration(interfaceName);
        return false;
    }
    const std::string reply = socket.receiveReply(kUapiExchangeLimitMs, kMaxUapiReplyBytes);
    socket.close();
    if (succeeded(reply)) {
        CoreLogger::info("Configuration applied successfully for interface " + name, __FILE__, __LINE__);
        // Reached only with errno=0, so the cache does not record lines that the process refused.
        updateConfigCache(interfaceName, lines);
        return true;
    }
    // The release and the lines before the refused one have taken effect: what the tunnel holds is unknown now.
    forgetCachedConfiguration(interfaceName);
    portInUse = rejectsPort(reply);
    CoreLogger::error("Failed to apply configuration for interface " + name + ". Response: " + reply +
                          (portInUse ? kPortRejectedNote : ""),
                      __FILE__, __LINE__);
    return false;
}

// Sends just the differences between the cached and the wanted configuration. It hands over to
// setConfiguration() in three cases: the lines do not parse, nothing is cached for the interface,
// or a batch fails. A socket that cannot be opened, or too many peers, returns false without that
// fallback.
bool WireGuardHelperWin::setIncrementalConfiguration(const std::u16string& interfaceName,
                                                     const std::vector<std::u16string>& wideLines, bool& portInUse) {
    portInUse = false;
    if (!isValidInterfaceName(interfaceName) || wideLines.empty()) {
        CoreLogger::error("Invalid parameters for incremental configuration: interfaceName=" + toUtf8(interfaceName),
                          __FILE__, __LINE__);
        return false;
    }
    const std::string name = toUtf8(interfaceName);
    const UapiParseResult parsed = UapiConfig::parse(toUtf8Lines(wideLines));
    if (!parsed.succeeded) {
        CoreLogger::error("Failed to parse commands for incremental configuration on interface " + name + ": " +
                              parsed.parseError + ". Falling back to full configuration.",
                          __FILE__, __LINE__);
        return setConfiguration(interfaceName, wideLines, portInUse);
    }
    // The entry is copied under the lock, so the mutex is free during the socket exchanges, which
    // can take seconds.
    std::optional<UapiConfig> known;
    {
        std::lock_guard lock(uapiConfigCacheMutex);
        const auto entry = uapiConfigCache.find(interfaceName);
        if (entry != uapiConfigCache.end()) known = entry->second;
    }
    // Changes against a guess would leave whatever differs from it; the whole configuration sets it anew.
    if (!known) {
        CoreLogger::info("No known configuration for interface " + name + "; applying the full configuration",
                         __FILE__, __LINE__);
        return setConfiguration(interfaceName, wideLines, portInUse);
    }
    const UapiConfig& cached = *known;
    const UapiSetBatches changes = UapiConfig::diffToSetBatch(cached, parsed.config);
    // The cache alone decides here: without differences no connection is opened and the tunnel is
    // not asked.
    if (!changes.hasChanges) {
        CoreLogger::info("No incremental changes required for interface " + name, __FILE__, __LINE__);
        storeCachedConfiguration(interfaceName, parsed.config);
        return true;
    }
    Os::WireGuardControlSocket socket;
    // Nothing has been sent yet, so the cached entry still holds and is kept.
    if (const int error = socket.open(name)) {
        CoreLogger::error("Failed to open pipe for interface " + name +
                              " during incremental configuration. Error: " + std::to_string(error),
                          __FILE__, __LINE__);
        return false;
    }
    // The cache knows only what the last set named; new peers are counted against what the tunnel holds.
    const bool addsPeers = std::any_of(parsed.config.peers.begin(), parsed.config.peers.end(),
                                       [&cached](const auto& peer) { return !cached.peers.count(peer.first); });
    if (addsPeers) {
        std::string current;
        // If the get fails, current stays empty and just the peers in the batches are counted.
        if (socket.send(kGetRequest, kUapiExchangeLimitMs) == 0) {
            current = socket.receiveReply(kUapiExchangeLimitMs, kMaxUapiReplyBytes);
        }
        // The lines counted are the changes, not the full wanted list, because they are what will
        // act on the peers the tunnel reports. A refusal here comes before any set, so the cache
        // stays valid.
        if (!staysWithinPeerLimit(name, current, allLines(changes.batches))) return false;
    }
    const bool applied = sendUapiSet(socket, interfaceName, changes.batches, portInUse);
    // Closed before a possible fallback, since setConfiguration() opens a connection of its own.
    socket.close();
    if (applied) {
        storeCachedConfiguration(interfaceName, parsed.config);
        CoreLogger::info("Incremental configuration applied successfully for interface " + name, __FILE__, __LINE__);
        return true;
    }
    // A refused line may have changed the tunnel already (a refused port leaves it bound to none).
    forgetCachedConfiguration(interfaceName);
    CoreLogger::warning(
        "Incremental configuration failed for interface " + name + ", attempting full configuration as fallback.",
        __FILE__, __LINE__);
    // setConfiguration() clears portInUse first, so the caller learns the outcome of the fallback
    // and not that of the refused batch.
    const bool recovered = setConfiguration(interfaceName, wideLines, portInUse);
    if (!recovered) {
        CoreLogger::error("Fallback full configuration also failed for interface " + name, __FILE__, __LINE__);
    }
    return recovered;
}

// Sends the batches one after another over the caller's open socket and waits for each reply
// before the next, stopping at the first failure. An empty list succeeds. It leaves the cache
// alone: the caller stores or forgets the entry by the result.
bool WireGuardHelperWin::sendUapiSet(Os::WireGuardControlSocket& socket, const std::u16string& interfaceName,
                                     const std::vector<std::vector<std::string>>& batches, bool& portInUse) {
    portInUse = false;
    const std::string name = toUtf8(interfaceName);
    for (const auto& batch : batches) {
        const std::string request = setText(batch);
        CoreLogger::info(
            "Sending incremental configuration batch to interface " + name + ":\n" + redactUapiSecrets(request),
            __FILE__, __LINE__);
        // A write error returns with portInUse still false, as no reply has named a port conflict.
        if (const int error = socket.send(request, kUapiExchangeLimitMs)) {
            CoreLogger::error("Failed to write incremental configuration batch to pipe for interface " + name +
                                  ". Error: " + std::to_string(error),
                              __FILE__, __LINE__);
            return false;
        }
        const std::string reply = socket.receiveReply(kUapiExchangeLimitMs, kMaxUapiReplyBytes);
        if (succeeded(reply)) continue;
        // Earlier batches stay applied: the caller no longer knows what the tunnel holds.
        portInUse = rejectsPort(reply);
        CoreLogger::error("Incremental configuration batch failed for interface " + name + ". Response: " + reply +
                              (portInUse ? kPortRejectedNote : ""),
                          __FILE__, __LINE__);
        return false;
    }
    return true;
}

// Called once the tunnel has accepted the lines. If they cannot be parsed, the older entry would
// describe a state that is gone, so it is dropped, and the next incremental call falls back to the
// full configuration.
void WireGuardHelperWin::updateConfigCache(const std::u16string& interfaceName, const std::vector<std::string>& lines) {
    const UapiParseResult parsed = UapiConfig::parse(lines);
    if (!parsed.succeeded) {
        CoreLogger::warning("Failed to parse configuration commands for interface " + toUtf8(interfaceName) +
                                " while updating cache: " + parsed.parseError,
                            __FILE__, __LINE__);
        forgetCachedConfiguration(interfaceName);
        return;
    }
    storeCachedConfiguration(interfaceName, parsed.config);
}

// Replaces the whole entry instead of merging into it. It takes the mutex itself, so callers come
// here without holding it.
void WireGuardHelperWin::storeCachedConfiguration(const std::u16string& interfaceName, const UapiConfig& config) {
    std::lock_guard lock(uapiConfigCacheMutex);
    uapiConfigCache[interfaceName] = config;
}
