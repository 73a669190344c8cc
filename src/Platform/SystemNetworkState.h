#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Os/StateFile.h"
#include "Platform/EndpointRouteRecord.h"

// Network changes of the helper that outlive it, recorded in its network state file so that they can be
// undone later, by the helper's next start or by the program's uninstallation. Nothing here logs.
namespace SystemNetworkState {

struct DefaultGateway {
    std::string gateway;  // dotted IPv4 text; "0.0.0.0" for an on-link default route
    std::uint64_t interfaceLuid = 0;
};

// The network state file of a state directory: the machine-wide values both programs share.
std::string stateFilePath(const std::string& stateDirectory);
// Creates the state directory when missing and narrows an existing one to kStateDirectoryMode. False,
// with the reason, for a directory that is not root's, that others can write to, or that lies below a
// directory others could change (a root-owned sticky directory such as /tmp is accepted): what the
// state files say is undone as root.
bool prepareStateDirectory(const std::string& stateDirectory, std::string& error);
// Root's alone, except that others may pass through to the files they are meant to read (the installed
// helper's hash, which the unelevated program compares).
constexpr mode_t kStateDirectoryMode = 0711;

// Records the /32 routes of the list (others are left out); with none, the record is removed.
bool saveEndpointRoutes(const Os::StateFile& state, const std::vector<EndpointRouteRecord>& records);
// The valid recorded routes in stored order; unreadable entries are skipped.
std::vector<EndpointRouteRecord> loadEndpointRoutes(const Os::StateFile& state);
// Removes every recorded route (one already gone counts as removed), drops unreadable entries and keeps
// on record the routes that could not be removed. True when none remain and the record was rewritten.
// The message lists what was done per entry, joined by "; ".
bool removeRecordedEndpointRoutes(const Os::StateFile& state, std::string* message);

// The best IPv4 default route of the main table; on-link default routes of tunnels do not count.
std::optional<DefaultGateway> findDefaultGateway();
// The on-link route (prefix 1 to 31, not on a loopback or tunnel link) with the longest prefix that holds
// the address, as a record with gateway "0.0.0.0".
std::optional<EndpointRouteRecord> findRouteTo(const std::string& destination);
// The canonical dotted text of an IPv4 address; absent for anything inet_pton refuses.
std::optional<std::string> normalizeIpv4(const std::string& text);
std::optional<std::uint64_t> interfaceLuidFromAlias(const std::string& alias);
// Dotted text of an address in network byte order.
std::string ipv4ToText(std::uint32_t address);

}  // namespace SystemNetworkState
