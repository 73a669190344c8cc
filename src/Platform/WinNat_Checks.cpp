#include "Platform/WinNat.h"

namespace WinNat {
namespace {

constexpr std::int32_t kFeatureNotReadyCode = static_cast<std::int32_t>(0x80070015);
constexpr int kGeneralFailure = 31;

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

void finish(CheckResult& result, Status status, const std::string& message) {
    result.status = status;
    result.message = message;
}

}  // namespace

const std::vector<std::string>& requiredFeatures() {
    static const std::vector<std::string> features{"nf_tables", "nft_chain_nat", "nft_masq"};
    return features;
}

std::int32_t hresultFromCode(int code) {
    if (code <= 0) return code;
    return static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

void probeHardwareCapabilities(CheckResult& result, ISystem& system) {
    const HardwareReport report = system.probeHardware();
    if (report.errorCode != 0) result.lastErrorCode = report.errorCode;
    if (!report.virtualization && !report.secondLevelTranslation) {
        logWarning("[WinNAT] No processor instances returned from WMI; hardware virtualization state unknown.");
    }
    result.virtualizationEnabled = report.virtualization.value_or(false);
    result.secondLevelTranslation = report.secondLevelTranslation.value_or(false);
    if (result.virtualizationEnabled) {
        logInfo("[WinNAT] Hardware virtualization is reported as enabled.");
    } else if (!report.virtualization) {
        logWarning("[WinNAT] Unable to confirm hardware virtualization state (treating as advisory).");
    } else {
        logWarning("[WinNAT] Hardware virtualization firmware appears disabled on all processors.");
    }
    if (result.secondLevelTranslation) {
        logInfo("[WinNAT] Second Level Address Translation support is reported.");
    } else if (!report.secondLevelTranslation) {
        logWarning("[WinNAT] Unable to confirm Second Level Address Translation support (treating as advisory).");
    } else {
        logWarning("[WinNAT] Second Level Address Translation support not reported by any processor.");
    }
}

bool checkEdition(CheckResult& result, ISystem& system) {
    const auto edition = system.readEditionId();
    result.editionId = edition.value_or("");
    result.editionSupported = edition.has_value() && !edition->empty();
    if (result.editionSupported) {
        logInfo("[WinNAT] Windows edition '" + result.editionId + "' supports WinNAT.");
    } else {
        logWarning("[WinNAT] Windows edition '" + result.editionId + "' is not supported for WinNAT.");
    }
    return result.editionSupported;
}

void checkOptionalFeatures(CheckResult& result, ISystem& system) {
    std::vector<std::string> missing;
    for (const std::string& feature : requiredFeatures()) {
        const FeatureQuery query = system.queryFeature(feature);
        switch (query.outcome) {
            case FeatureQuery::Outcome::Enabled:
                continue;
            case FeatureQuery::Outcome::QueryFailed:
                result.lastErrorCode = hresultFromCode(query.code == 0 ? kGeneralFailure : query.code);
                logWarning("[WinNAT] Failed to query feature state for " + feature + ".");
                break;
            case FeatureQuery::Outcome::ToolFailed:
                result.lastErrorCode = hresultFromCode(query.code);
                logWarning("[WinNAT] DISM reported exit code " + std::to_string(query.code) +
                           " while querying feature " + feature + ".");
                break;
            case FeatureQuery::Outcome::NotEnabled:
                result.lastErrorCode = kFeatureNotReadyCode;
                break;
        }
        missing.push_back(feature);
    }
    result.missingFeatures = missing;
    result.featuresReady = missing.empty();
    if (missing.empty()) {
        logInfo("[WinNAT] Required Windows optional features are enabled.");
    } else {
        logWarning("[WinNAT] Missing Windows optional features: " + joined(missing, ", "));
    }
}

void checkProviderFiles(CheckResult& result, ISystem& system) {
    const auto missing = system.missingProviderFiles();
    if (!missing) {
        logWarning("[WinNAT] Unable to resolve system directory for provider file diagnostics.");
        result.providerFilesReady = false;
        return;
    }
    result.providerFilesReady = missing->empty();
    if (result.providerFilesReady) {
        logInfo("[WinNAT] Provider files detected in expected locations.");
    } else {
        logWarning("[WinNAT] Missing provider files for diagnostics: " + joined(*missing, ", "));
    }
}

bool probeNetNatClass(CheckResult& result, ISystem& system) {
    result.netNatClassReady = false;
    const NatTableProbe probe = system.makeScratchNatTable();
    if (probe.made) {
        result.netNatClassReady = true;
        logInfo("[WinNAT] MSFT_NetNat CIM class is available.");
        return true;
    }
    result.lastErrorCode = probe.errorCode;
    logWarning("[WinNAT] MSFT_NetNat CIM class is missing.");
    return false;
}

bool checkWinNatService(CheckResult& result, ISystem& system) {
    const ServiceQuery query = system.queryService();
    result.serviceReady = false;
    switch (query.state) {
        case ServiceQuery::State::NotFound:
            result.lastErrorCode = hresultFromCode(query.error);
            logWarning("[WinNAT] WinNAT service not found.");
            return false;
        case ServiceQuery::State::QueryFailed:
            result.lastErrorCode = hresultFromCode(query.error);
            logError("[WinNAT] Failed to query WinNAT service status.");
            return false;
        case ServiceQuery::State::Unusable:
            logWarning("[WinNAT] WinNat service is in an unexpected state.");
            return false;
        case ServiceQuery::State::Stopped:
            logInfo("[WinNAT] WinNAT service is present and startable.");
            break;
        case ServiceQuery::State::Running:
            logInfo("[WinNAT] WinNAT service is running.");
            break;
    }
    result.serviceReady = true;
    return true;
}

CheckResult runEligibilityChecks(bool attemptRemediation, ISystem& system) {
    CheckResult result;
    probeHardwareCapabilities(result, system);
    const bool elevated = system.isRunningElevated();
    result.optionalFeatureCheckAttempted = elevated;
    if (!elevated) {
        logInfo("[WinNAT] Running eligibility checks without elevation; skipping DISM optional feature verification.");
    }
    if (!checkEdition(result, system)) {
        finish(result, Status::UnsupportedEdition, "Windows edition does not support WinNAT.");
        return result;
    }
    if (!elevated) {
        if (attemptRemediation) {
            logInfo(
                "[WinNAT] Remediation requested but process is not elevated; deferring optional feature "
                "installation.");
        }
        result.missingFeatures.clear();
        result.featuresReady = true;
    } else {
        checkOptionalFeatures(result, system);
        if (!result.featuresReady && attemptRemediation && installPrerequisites(result, system)) {
            finish(result, Status::AutoInstallInitiated, "Triggered WinNAT prerequisites installation.");
            return result;
        }
    }
    checkProviderFiles(result, system);
    if (!probeNetNatClass(result, system)) {
        if (elevated && result.featuresReady && attemptRemediation) {
            logInfo("[WinNAT] Optional features are enabled but MSFT_NetNat CIM class is unavailable.");
            logInfo("[WinNAT] Re-running feature installation to register WMI providers...");
            if (!installPrerequisites(result, system)) {
                finish(result, Status::ProviderFilesMissing, "Failed to re-register WinNAT providers.");
            } else if (result.status != Status::Ready) {
                finish(result, Status::AutoInstallInitiated, "WinNAT feature installation completed.");
            }
            return result;
        }
        finish(result, Status::ProviderFilesMissing, "MSFT_NetNat CIM class is unavailable.");
        return result;
    }
    if (!checkWinNatService(result, system)) {
        finish(result, Status::ServiceUnavailable, "WinNAT service is not available or not startable.");
        return result;
    }
    std::vector<std::string> advisories;
    if (!result.virtualizationEnabled) advisories.push_back("hardware virtualization not reported as enabled");
    if (!result.secondLevelTranslation) advisories.push_back("SLAT support not reported");
    if (!result.featuresReady)
        advisories.push_back("optional features missing: " + joined(result.missingFeatures, ", "));
    finish(result, Status::Ready,
           advisories.empty() ? "WinNAT is ready for use."
                              : "WinNAT is ready with advisories: " + joined(advisories, "; "));
    return result;
}

}  // namespace WinNat
