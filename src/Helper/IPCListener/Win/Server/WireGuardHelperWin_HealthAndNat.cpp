#include <exception>
#include <system_error>

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Utils/CoreLogger.h"

namespace {

const std::string kEmptyHealthChecksJson = R"({"healthChecks":[]})";

}  // namespace

std::string WireGuardHelperWin::getHealthCheckData(const std::u16string& interfaceName) {
    if (interfaceName.empty()) {
        CoreLogger::error("Invalid parameters for getting health check data: interfaceName=", __FILE__, __LINE__);
        return kEmptyHealthChecksJson;
    }
    // The sources seen on another user's tunnel are not this caller's to read.
    if (!mayUseTunnel(interfaceName, "GET_HEALTH_CHECK_DATA")) return kEmptyHealthChecksJson;
    // A client tunnel has no responder; that is no error.
    return packets->healthCheckDataJson(interfaceName).value_or(kEmptyHealthChecksJson);
}

void WireGuardHelperWin::countHealthCheckReply(const std::string& json) {
    const auto report = healthCheckSummary.count(isEmptyHealthChecksJson(json), std::chrono::steady_clock::now());
    if (!report) return;
    CoreLogger::info("Health check summary (last 30 minutes): totalRequests=" + std::to_string(report->totalRequests) +
                         ", nonEmptyResponses=" + std::to_string(report->nonEmptyResponses),
                     "", 0);
}

std::u16string WireGuardHelperWin::natTypeReply(std::uint16_t localPort) {
    if (packets->defaultStunServers().empty()) return u"NAT_TYPE_FAILED";
    const NatCheckResult result = packets->checkNatBehavior(std::nullopt, localPort);
    // The same check as STUN_BIND's: an address no peer can reach is no answer.
    if (!result.externalIP.empty() && !isUsableMappedEndpoint(result.externalIP + ":1")) {
        CoreLogger::warning("NAT type check refused the mapped address " + result.externalIP, __FILE__, __LINE__);
        return u"NAT_TYPE_FAILED";
    }
    return u"NAT_TYPE " + fromUtf8(result.behavior) + u" " + fromUtf8(result.filtering) + u" " +
           fromUtf8(result.externalIP);
}

std::u16string WireGuardHelperWin::getNatUnavailableReason() const { return network->natUnavailableReason(); }

void WireGuardHelperWin::startNatTypeCheck(std::uint16_t localPort) {
    std::lock_guard lock(natTypeCheck->mutex);
    // A check that runs is joined, not restarted, and keeps its port.
    if (natTypeCheck->running) return;
    // The previous check has stored its result and is about to end or has ended.
    if (natTypeCheckWorker.joinable()) natTypeCheckWorker.join();
    natTypeCheck->running = true;
    natTypeCheck->result.clear();
    try {
        natTypeCheckWorker = std::thread(&WireGuardHelperWin::runNatTypeCheck, this, localPort);
    } catch (const std::system_error&) {
        // Otherwise NAT_TYPE_RESULT would answer NAT_TYPE_PENDING for good.
        natTypeCheck->running = false;
        throw;
    }
}

void WireGuardHelperWin::runNatTypeCheck(std::uint16_t localPort) {
    std::u16string text;
    try {
        text = natTypeReply(localPort);
    } catch (const std::exception& exception) {
        CoreLogger::error(std::string("NAT type check failed: ") + exception.what(), __FILE__, __LINE__);
        text = u"NAT_TYPE_FAILED";
    }
    std::lock_guard lock(natTypeCheck->mutex);
    natTypeCheck->result = text;
    natTypeCheck->running = false;
}
