/*
 * Decides which STUN servers the helper uses: those from the command line, else those in the
 * deployment file, else the built-in list. The first usable source supplies the whole list and
 * nothing is merged. parse turns "host:port,host:port" into endpoints and accepts all entries or
 * none, so a typing error cannot quietly shorten a list.
 */
#include "Helper/IPCListener/Win/PacketServices/StunServerList.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "Helper/IPCListener/Win/PacketServices/StunClient.h"
#include "Utils/CoreLogger.h"
#include "Utils/DeploymentFile.h"

namespace {

constexpr std::size_t kMaxHostLength = 253;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Checks length, first character and alphabet only, not whether the name exists. Dotted IPv4
// addresses pass; anything containing a colon, such as an IPv6 address, does not.
bool isHostName(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostLength || host.front() == '-' || host.front() == '.') return false;
    // The unsigned char matters: isalnum is undefined for the negative values a plain char may
    // hold.
    return std::all_of(host.begin(), host.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

std::optional<std::uint16_t> portNumber(const std::string& text) {
    // Five digits at most keep stoi from overflowing; 65536 to 99999 get through here and are
    // refused by the range check.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    const int port = std::stoi(text);
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::string describe(const std::vector<StunEndpoint>& servers) {
    std::string text;
    for (const auto& server : servers)
        text += (text.empty() ? "" : ",") + server.host + ":" + std::to_string(server.port);
    return text;
}

}  // namespace

// On failure error is set and the result is absent; on success error is left as it was.
std::optional<std::vector<StunEndpoint>> StunServerList::parse(const std::string& text, std::string& error) {
    std::vector<StunEndpoint> servers;
    std::istringstream entries(text);
    // An empty entry between two commas is refused, but one trailing comma is harmless, since
    // getline yields nothing after it. Empty text gives no entries and ends in the error after the
    // loop.
    for (std::string entry; std::getline(entries, entry, ',');) {
        entry = trimmed(entry);
        // Splits at the last colon. Without one the host stays empty, which isHostName refuses, so
        // both mistakes share one message.
        const auto colon = entry.rfind(':');
        const std::string host = colon == std::string::npos ? std::string() : entry.substr(0, colon);
        const auto port = colon == std::string::npos ? std::nullopt : portNumber(entry.substr(colon + 1));
        if (!isHostName(host) || !port) {
            error = "\"" + entry + "\" is not host:port";
            return std::nullopt;
        }
        servers.push_back({host, *port});
    }
    if (servers.empty()) {
        error = "no STUN server given";
        return std::nullopt;
    }
    return servers;
}

std::vector<StunEndpoint> StunServerList::choose(const std::optional<std::vector<StunEndpoint>>& fromOption,
                                                 const DeploymentFile& deployment, const std::string& deploymentPath) {
    // An option that is present wins even over a valid deployment file, and its list is taken as
    // it is, without another check.
    if (fromOption) {
        CoreLogger::info("[STUN] Servers from --stun-servers: " + describe(*fromOption), "", 0);
        return *fromOption;
    }
    // A missing key leads to the built-in list without a log line; a value that does not parse is
    // logged as an error first, and the helper carries on.
    if (const auto text = deployment.value(kDeploymentKey)) {
        std::string error;
        if (auto servers = parse(*text, error)) {
            CoreLogger::info("[STUN] Servers from " + deploymentPath + ": " + describe(*servers), "", 0);
            return *servers;
        }
        CoreLogger::error("[STUN] Ignoring " + std::string(kDeploymentKey) + " in " + deploymentPath + ": " + error +
                              "; keeping the built-in STUN servers",
                          "", 0);
    }
    return StunClient::builtInStunServers();
}
