#include "NormalRoadErrors.h"

#include <array>
#include <regex>
#include <sstream>
#include <string_view>

namespace QuillmereTest {
namespace {

// Each entry is the start of a message the program logs as an error on a normal road.
constexpr std::array<std::string_view, 7> kNormalRoadErrors{
    // A network without a UPnP gateway, found by the port mapping and by the external-address check.
    "UPnP discovery failed with error: ",
    "Unknown error during UPnP discovery.",
    "[UpnpWorker] UPnP discovery failed with error: ",
    "Port forwarding failed for port ",
    // The link to the service reconnects (a service restart, a route that moved into the tunnel).
    "WebSocket: Socket error - ",
    // A server tunnel up before the link opens announces its mode unsent; the link's opening sends it.
    "WebSocket: Cannot send VPN_DEVICE_MODE_UPDATE, WebSocket is not connected",
    // A lab program runs from the build folder, not from an install.
    "Failed to initialize UpdateManager: this program does not run from an install",
};

bool isNormalRoadError(const std::string& message) {
    for (const std::string_view prefix : kNormalRoadErrors)
        if (message.compare(0, prefix.size(), prefix) == 0) return true;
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
