// A periodic log summary of how the polled statistics of each tunnel change, instead of one line per poll.
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Utils/CoreLogger.h"

namespace {

// A summary is due at 3600 polls or after 300 s, whichever comes first; the poll limit matters
// only above 12 polls a second. Both are tested during a poll, so a tunnel that is not polled logs
// nothing.
constexpr std::uint64_t kMaxPollsPerPeriod = 3600;
constexpr std::chrono::seconds kSummaryPeriodSeconds{300};

// Where a key first occurs; a missing key is a position of its own.
bool keyMoved(const std::string& before, const std::string& after, const char* key) {
    // Compares positions, not values. When "rx_bytes=99" grows to "rx_bytes=100" at the start of a
    // reply, a tx_bytes on the next line moves from 12 to 13 and counts as moved, while rx_bytes
    // itself stays at 0.
    return before.find(key) != after.find(key);
}

std::string summaryTail(const TransferStatsRecord& record) {
    const std::string handshakes = std::to_string(record.handshakeUpdates) + " handshake updates" +
                                   (record.lastHandshake.empty() ? "" : ", last: " + record.lastHandshake);
    const std::string traffic = std::to_string(record.trafficUpdates);
    const bool hasTraffic = record.trafficUpdates > 0;
    const bool hasHandshakes = record.handshakeUpdates > 0;
    // processTransferStats raises stablePolls on each poll, so it is zero here only if the poll
    // being handled has just reset it.
    if (record.stablePolls != 0) {
        if (!hasTraffic && !hasHandshakes) return " minutes, tunnel stable";
        if (!hasTraffic) return " minutes, no significant changes (" + handshakes + ")";
        if (hasHandshakes)
            return " minutes, no significant changes (" + traffic + " traffic updates, " + handshakes + ")";
        return " minutes, no significant changes (" + traffic + " traffic updates" + ")";
    }
    if (!hasTraffic && !hasHandshakes) return " minutes, no changes detected";
    if (!hasTraffic) return " minutes (" + handshakes + ")";
    if (hasHandshakes) return " minutes (" + traffic + " with traffic changes, " + handshakes + ")";
    return " minutes (" + traffic + " with traffic changes" + ")";
}

}  // namespace

void WireGuardHelperWin::processTransferStats(const std::u16string& interfaceName, const std::string& reply) {
    TransferStatsRecord& record = transferStats[interfaceName];
    ++record.pollsInPeriod;
    ++record.stablePolls;
    const auto last = lastGetReplies.find(interfaceName);
    if (last == lastGetReplies.end()) {
        record.stablePolls = 0;
    } else if (last->second != reply) {
        // Refers to the stored reply itself, so lastGetReplies must not be overwritten until the
        // comparisons are done.
        const std::string& before = last->second;
        const bool trafficChanged = keyMoved(before, reply, "rx_bytes") || keyMoved(before, reply, "tx_bytes");
        if (trafficChanged) ++record.trafficUpdates;
        const bool handshakeChanged =
            keyMoved(before, reply, "last_handshake_time_sec") || keyMoved(before, reply, "last_handshake_time_nsec");
        if (handshakeChanged) {
            ++record.handshakeUpdates;
            const auto position = reply.find("last_handshake_time_sec=");
            // Takes the text up to the line end, or to the end of the reply if no newline follows.
            // With several peers this is the first one's value.
            if (position != std::string::npos) {
                const auto valueStart = position + std::string("last_handshake_time_sec=").size();
                const auto end = reply.find('\n', valueStart);
                record.lastHandshake =
                    reply.substr(valueStart, end == std::string::npos ? std::string::npos : end - valueStart);
            }
        }
        if (before.size() != reply.size() && record.trafficUpdates == 0 && !handshakeChanged) record.stablePolls = 0;
    }

    const auto now = std::chrono::system_clock::now();
    const auto elapsed = now - record.periodStart;
    if (record.pollsInPeriod >= kMaxPollsPerPeriod || elapsed >= kSummaryPeriodSeconds) {
        // The cast drops part minutes: 299 s gives 4, and 40 s, possible when the poll limit is
        // reached early, gives 0 and is raised to 1.
        const auto minutes = std::max<long long>(1, std::chrono::duration_cast<std::chrono::minutes>(elapsed).count());
        CoreLogger::info("[" + toUtf8(interfaceName) + "] " + std::to_string(record.pollsInPeriod) +
                             " get=1 commands processed in last " + std::to_string(minutes) + summaryTail(record),
                         __FILE__, __LINE__);
        // stablePolls and lastHandshake are not reset, so they carry over into the next period.
        record.periodStart = now;
        record.pollsInPeriod = 0;
        record.trafficUpdates = 0;
        record.handshakeUpdates = 0;
    }
    lastGetReplies[interfaceName] = reply;
}
