/*
 * Keeps the record of endpoint host routes in the network state file and answers questions about
 * the main IPv4 routing table. The record is a single value whose entries EndpointRouteRecord
 * formats and parses; removal works through them and saves again those it could not remove. The
 * lookups read the table anew on each call and return the Linux interface index in a 64-bit field.
 * Addresses stay in network byte order until ipv4ToText prints them.
 */
#include "Platform/SystemNetworkState.h"

#include <arpa/inet.h>

#include <algorithm>

#include "Os/DirectoryCreator.h"
#include "Os/NetworkInterface.h"
#include "Os/RootOnlyPath.h"
#include "Os/RouteTable.h"

namespace SystemNetworkState {
namespace {

constexpr const char* kStateFileName = "network.state";
constexpr const char* kEndpointRoutesKey = "EndpointRoutes";
// The record is one line of the state file; entries are separated by this character.
constexpr char kEntrySeparator = ',';
constexpr std::uint8_t kHostPrefixLength = 32;
// findRouteTo considers prefixes from 1 to this, which leaves out default routes and host routes.
constexpr std::uint8_t kLongestNetworkPrefix = 31;
constexpr const char* kNoteSeparator = "; ";

// Split at the separator, stopping at the first empty entry.
std::vector<std::string> recordEntries(const std::string& value) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= value.size()) {
        // Without a further separator, find returns npos; the minimum turns that into the end of
        // the text, so the last entry is still taken and the loop then ends.
        const std::size_t end = std::min(value.find(kEntrySeparator, start), value.size());
        // An empty value gives no entries, and "a,b,,c" gives a and b.
        if (end == start) break;
        entries.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

std::optional<std::vector<Os::Ipv4Route>> mainRoutes() {
    int error = 0;
    return Os::RouteTable::mainIpv4Routes(error);
}

std::uint32_t netmask(std::uint8_t prefixLength) {
    // In network byte order, to match s_addr: 24 gives 255.255.255.0. Zero is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    return prefixLength == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefixLength));
}

}  // namespace

std::string stateFilePath(const std::string& stateDirectory) { return stateDirectory + "/" + kStateFileName; }

bool prepareStateDirectory(const std::string& stateDirectory, std::string& error) {
    // The order matters: the directory must exist to be checked, and its mode is changed only once
    // the check has accepted it. The first failure ends the chain and leaves its reason in error.
    return Os::DirectoryCreator::createPath(stateDirectory, kStateDirectoryMode, "", error) &&
           Os::RootOnlyPath::check(stateDirectory, error) &&
           Os::DirectoryCreator::limitMode(stateDirectory, kStateDirectoryMode, error);
}

bool saveEndpointRoutes(const Os::StateFile& state, const std::vector<EndpointRouteRecord>& records) {
    std::string value;
    for (const auto& record : records) {
        // Only host routes go on record; a record with another prefix length is skipped without an
        // error.
        if (record.prefixLength != kHostPrefixLength) continue;
        if (!value.empty()) value += kEntrySeparator;
        value += record.toRecordText();
    }
    std::string error;
    // With nothing to record the key is removed, so a later removal finds no value and reports
    // success with an empty message.
    return value.empty() ? state.remove(kEndpointRoutesKey, error) : state.write(kEndpointRoutesKey, value, error);
}

std::vector<EndpointRouteRecord> loadEndpointRoutes(const Os::StateFile& state) {
    std::vector<EndpointRouteRecord> records;
    const auto value = state.read(kEndpointRoutesKey);
    if (!value) return records;
    for (const auto& entry : recordEntries(*value)) {
        // Unreadable entries are passed over silently here, while removeRecordedEndpointRoutes
        // mentions them in its message.
        if (auto record = EndpointRouteRecord::fromRecordText(entry)) records.push_back(*record);
    }
    return records;
}

// Tries every entry it can read, even after one has failed. The result is true only when no route
// had to be kept and the record could be updated.
bool removeRecordedEndpointRoutes(const Os::StateFile& state, std::string* message) {
    const auto value = state.read(kEndpointRoutesKey);
    if (!value) {
        if (message) message->clear();
        return true;
    }
    std::string notes;
    const auto note = [&notes](const std::string& text) {
        if (!notes.empty()) notes += kNoteSeparator;
        notes += text;
    };
    std::vector<EndpointRouteRecord> kept;
    for (const auto& entry : recordEntries(*value)) {
        const auto record = EndpointRouteRecord::fromRecordText(entry);
        if (!record) {
            note("Dropped unreadable endpoint route record '" + entry + "'");
            continue;
        }
        const int code = record->remove();
        if (code == EndpointRouteRecord::kInstalled) {
            note("Removed endpoint route " + record->describe());
        } else if (code == EndpointRouteRecord::kNotFound) {
            // A route that is already gone counts as done and leaves the record, like one removed
            // just now.
            note("Endpoint route " + record->describe() + " was already gone");
        } else {
            note("Could not remove endpoint route " + record->describe() + " (error " + std::to_string(code) +
                 "); keeping it on record");
            kept.push_back(*record);
        }
    }
    // Rewrites the record with the failed routes alone, so the next call tries just those; if none
    // failed, the key goes.
    const bool saved = saveEndpointRoutes(state, kept);
    if (!saved) note("Failed to update the endpoint route record");
    if (message) *message = notes;
    return saved && kept.empty();
}

std::optional<DefaultGateway> findDefaultGateway() {
    const auto routes = mainRoutes();
    if (!routes) return std::nullopt;
    const Os::Ipv4Route* best = nullptr;
    for (const auto& route : *routes) {
        if (route.prefixLength != 0) continue;
        // A default route without a gateway is accepted on an ordinary link, but not on loopback
        // or a point-to-point link, as tunnels commonly are.
        if (route.gateway == 0 && Os::NetworkInterface::isLoopbackOrPointToPoint(route.interfaceIndex)) continue;
        // Links have no metric of their own here; the route's metric decides, the first of equals wins.
        if (best == nullptr || route.metric < best->metric) best = &route;
    }
    if (best == nullptr) return std::nullopt;
    return DefaultGateway{ipv4ToText(best->gateway), static_cast<std::uint64_t>(best->interfaceIndex)};
}

std::optional<EndpointRouteRecord> findRouteTo(const std::string& destination) {
    // inet_pton reads only up to the first null byte, so without this check an address followed by
    // a null byte and other text would pass.
    if (destination.empty() || destination.find('\0') != std::string::npos) return std::nullopt;
    in_addr address{};
    if (::inet_pton(AF_INET, destination.c_str(), &address) != 1) return std::nullopt;
    const auto routes = mainRoutes();
    if (!routes) return std::nullopt;
    const Os::Ipv4Route* best = nullptr;
    for (const auto& route : *routes) {
        // Only directly connected networks qualify, hence no gateway.
        if (route.gateway != 0 || route.prefixLength < 1 || route.prefixLength > kLongestNetworkPrefix) continue;
        const std::uint32_t mask = netmask(route.prefixLength);
        if ((address.s_addr & mask) != (route.destination & mask)) continue;
        if (best != nullptr && route.prefixLength <= best->prefixLength) continue;
        // Asked last, so that only a route that would become the best one costs an interface
        // lookup.
        if (Os::NetworkInterface::isLoopbackOrPointToPoint(route.interfaceIndex)) continue;
        best = &route;
    }
    if (best == nullptr) return std::nullopt;
    return EndpointRouteRecord{ipv4ToText(best->destination), best->prefixLength, "0.0.0.0",
                               static_cast<std::uint64_t>(best->interfaceIndex)};
}

std::optional<std::string> normalizeIpv4(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    // Printing the parsed address gives equal addresses equal text; a host name or an incomplete
    // address has already been turned away.
    return ipv4ToText(address.s_addr);
}

std::optional<std::uint64_t> interfaceLuidFromAlias(const std::string& alias) {
    const auto index = Os::NetworkInterface::indexOf(alias);
    if (!index) return std::nullopt;
    // The interface index takes the place of the LUID, matching the value the route lookups
    // return.
    return static_cast<std::uint64_t>(*index);
}

// Expects network byte order, as in s_addr and the route table's fields.
std::string ipv4ToText(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr value{};
    value.s_addr = address;
    if (::inet_ntop(AF_INET, &value, text, sizeof(text)) == nullptr) return "?";
    return text;
}

}  // namespace SystemNetworkState
