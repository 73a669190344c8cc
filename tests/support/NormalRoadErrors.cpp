#include "NormalRoadErrors.h"

#include <array>
#include <regex>
#include <sstream>
#include <string_view>

namespace QuillmereTest {
namespace {

// Each entry is the start of a message the program logs as an error on a normal road; a "*" stands for any text
// (a tunnel's id) within it.
constexpr std::array<std::string_view, 10> kNormalRoadErrors{
    // A network without a UPnP gateway, found by the port mapping and by the external-address check.
    "UPnP discovery failed with error: ",
    "Unknown error during UPnP discovery.",
    "[UpnpWorker] UPnP discovery failed with error: ",
    "Port forwarding failed for port ",
    // The link to the service reconnects (a service restart, a route that moved into the tunnel).
    "WebSocket: Socket error - ",
    // A server tunnel up before the link opens announces its mode unsent; the link's opening sends it.
    "WebSocket: Cannot send VPN_DEVICE_MODE_UPDATE, WebSocket is not connected",
    // A NAT traversal's endpoint for the client tunnel it took down: the live update finds no tunnel, which starts.
    "WireGuardWrapperBase: Tunnel ID * not found in active tunnel map during updatePeerEndpoint",
    "MainApp: Failed to update tunnel endpoint for ",
    // A stop of a client tunnel already gone (a failed attempt's, released again): the tunnel layer knows it no more.
    "WireGuardWrapperBase: Tunnel ID not found for deactivateTunnel: ",
    // A lab program runs from the build folder, not from an install.
    "Failed to initialize UpdateManager: this program does not run from an install",
};

bool startsAs(std::string_view message, std::string_view entry) {
    const std::size_t star = entry.find('*');
    if (star == std::string_view::npos) return message.substr(0, entry.size()) == entry;
    const std::string_view head = entry.substr(0, star);
    return message.substr(0, head.size()) == head &&
           message.find(entry.substr(star + 1), head.size()) != std::string_view::npos;
}

bool isNormalRoadError(const std::string& message) {
    for (const std::string_view entry : kNormalRoadErrors)
        if (startsAs(message, entry)) return true;
    return false;
}

}  // namespace

std::string firstUnexpectedError(const std::string& log) {
    // "[time] [LEVEL] [thread] [file:line] message", the source part only when the line has one.
    static const std::regex errorLine(R"(^\[[^\]]*\] \[(ERROR|CRITICAL)\] \[[^\]]*\] (\[[^\]\s]+:\d+\] )?(.*)$)");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch parts;
        if (!std::regex_match(line, parts, errorLine)) continue;
        if (parts[1] == "CRITICAL" || !isNormalRoadError(parts[3])) return line;
    }
    return {};
}

}  // namespace QuillmereTest
