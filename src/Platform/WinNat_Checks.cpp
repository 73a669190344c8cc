/*
 * Decides whether the machine can use the kernel NAT by running a fixed series of checks over one
 * shared CheckResult. Each check asks ISystem for facts, records flags and the latest error code
 * in the result, and logs what it found. runEligibilityChecks sets the order, stops at the first
 * check that rules the NAT out, and may call installPrerequisites when remediation is asked for.
 * Processor flags and missing modules do not rule the NAT out by themselves; they end up as
 * advisories in the final message.
 */
#include "Platform/WinNat.h"

namespace WinNat {
namespace {

// The same form hresultFromCode gives for code 21 (0x15), used for a module whose query worked but
// found it not enabled.
constexpr std::int32_t kFeatureNotReadyCode = static_cast<std::int32_t>(0x80070015);

// The separator is put in only once the text holds something: {"a", "b"} with ", " gives "a, b",
// and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

// Sets status and message together so that they agree; flags and the error code gathered so far
// stay as they are.
void finish(CheckResult& result, Status status, const std::string& message) {
    result.status = status;
    result.message = message;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. Its order is also the order of the queries and of missingFeatures.
const std::vector<std::string>& requiredFeatures() {
    static const std::vector<std::string> features{"nf_tables", "nft_chain_nat", "nft_masq"};
    return features;
}

// Code 2 becomes 0x80070002 and 31 becomes 0x8007001F. Only the low 16 bits of a positive code
// survive, so 65537 gives the same result as 1.
std::int32_t hresultFromCode(int code) {
    if (code <= 0) return code;
    return static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

// Returns nothing because no answer here stops the run. An unknown flag is stored as false, just
// like one reported off, so only the log lines, which look at the optionals in the report, tell
// the two apart.
void probeHardwareCapabilities(CheckResult& result, ISystem& system) {
    const HardwareReport report = system.probeHardware();
    // Written only for a real error, so a successful read does not clear an earlier code.
    if (report.errorCode != 0) result.lastErrorCode = report.errorCode;
    if (!report.virtualization && !report.secondLevelTranslation) {
        logWarning("[WinNAT] No processor flags in /proc/cpuinfo; hardware virtualization state unknown.");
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
    // Any non-empty ID is enough; there is no list of accepted distributions.
    result.editionSupported = edition.has_value() && !edition->empty();
    if (result.editionSupported) {
        logInfo("[WinNAT] System '" + result.editionId + "' (ID in os-release) can run the kernel NAT.");
    } else {
        logWarning("[WinNAT] System '" + result.editionId +
                   "' (ID in os-release) is not supported for the kernel NAT.");
    }
    return result.editionSupported;
}

// Fills missingFeatures and featuresReady, which installPrerequisites later reads to choose
// between loading and repairing. A module whose state could not be queried counts as missing.
void checkOptionalFeatures(CheckResult& result, ISystem& system) {
    std::vector<std::string> missing;
    for (const std::string& feature : requiredFeatures()) {
        const FeatureQuery query = system.queryFeature(feature);
        switch (query.outcome) {
            case FeatureQuery::Outcome::Enabled:
                // This continues the for loop and so skips the push_back below the switch; the
                // break in the other cases leads to it.
                continue;
            case FeatureQuery::Outcome::QueryFailed:
                // A failed query without a code of its own is recorded as kGeneralFailure, so that
                // the error code does not read as success: 0 becomes 31, then 0x8007001F.
                result.lastErrorCode = hresultFromCode(query.code == 0 ? kGeneralFailure : query.code);
                logWarning("[WinNAT] Failed to query kernel module " + feature + ".");
                break;
            case FeatureQuery::Outcome::ToolFailed:
                result.lastErrorCode = hresultFromCode(query.code);
                logWarning("[WinNAT] modinfo reported exit code " + std::to_string(query.code) +
                           " while querying kernel module " + feature + ".");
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
        logInfo("[WinNAT] Kernel modules " + joined(requiredFeatures(), ", ") + " are available.");
    } else {
        logWarning("[WinNAT] Missing kernel modules: " + joined(missing, ", "));
    }
}

// The outcome is recorded and logged but does not end the run. Directories that cannot be read
// count as not ready, the same as missing tools.
void checkProviderFiles(CheckResult& result, ISystem& system) {
    const auto missing = system.missingProviderFiles();
    if (!missing) {
        logWarning("[WinNAT] Unable to read the system tool directories.");
        result.providerFilesReady = false;
        return;
    }
    result.providerFilesReady = missing->empty();
    if (result.providerFilesReady) {
        logInfo("[WinNAT] The tools the kernel NAT setup runs are in the system directories.");
    } else {
        logWarning("[WinNAT] Missing system tools: " + joined(*missing, ", "));
    }
}

// Tests the NAT by making a chain rather than by looking at module names, so it can succeed when
// checkOptionalFeatures reported modules missing. Also called by installPrerequisites to verify a
// repair.
bool probeNetNatClass(CheckResult& result, ISystem& system) {
    result.netNatClassReady = false;
    const NatTableProbe probe = system.makeScratchNatTable();
    if (probe.made) {
        result.netNatClassReady = true;
        logInfo("[WinNAT] A masquerade NAT chain was made in a scratch network namespace.");
        return true;
    }
    result.lastErrorCode = probe.errorCode;
    logWarning("[WinNAT] No masquerade NAT chain could be made in a scratch network namespace.");
    return false;
}

// Stopped and Running both count as ready. serviceReady is cleared first, so each early return
// leaves it false.
bool checkWinNatService(CheckResult& result, ISystem& system) {
    const ServiceQuery query = system.queryService();
    result.serviceReady = false;
    switch (query.state) {
        case ServiceQuery::State::NotFound:
            result.lastErrorCode = hresultFromCode(query.error);
            logWarning("[WinNAT] nft is not in the system directories.");
            return false;
        case ServiceQuery::State::QueryFailed:
            result.lastErrorCode = hresultFromCode(query.error);
            logError("[WinNAT] nft --version could not be run.");
            return false;
        case ServiceQuery::State::Unusable:
            logWarning("[WinNAT] nft --version did not answer as expected.");
            return false;
        case ServiceQuery::State::Stopped:
            logInfo("[WinNAT] nft is present and runs.");
            break;
        case ServiceQuery::State::Running:
            logInfo("[WinNAT] nft is present and runs.");
            break;
    }
    result.serviceReady = true;
    return true;
}

// Flags of checks that come after an early return keep their default of false, which then means
// not checked rather than failed. installPrerequisites runs at most once per call: the first place
// needs featuresReady false, the second needs it true, and nothing changes it in between.
CheckResult runEligibilityChecks(bool attemptRemediation, ISystem& system) {
    CheckResult result;
    probeHardwareCapabilities(result, system);
    const bool elevated = system.isRunningElevated();
    result.optionalFeatureCheckAttempted = elevated;
    if (!elevated) {
        logInfo("[WinNAT] Running eligibility checks without elevation; skipping the kernel module check.");
    }
    if (!checkEdition(result, system)) {
        finish(result, Status::UnsupportedEdition,
               "This system names no distribution (no ID in os-release); the kernel NAT is not supported.");
        return result;
    }
    if (!elevated) {
        if (attemptRemediation) {
            logInfo(
                "[WinNAT] Remediation requested but process is not elevated; deferring the kernel module "
                "loads.");
        }
        result.missingFeatures.clear();
        // Without elevation the modules are assumed ready, so the final message carries no
        // advisory about a check that was not made.
        result.featuresReady = true;
    } else {
        checkOptionalFeatures(result, system);
        // When loading fails or cannot be elevated, the run goes on to the remaining checks, since
        // the NAT probe may still succeed.
        if (!result.featuresReady && attemptRemediation && installPrerequisites(result, system)) {
            finish(result, Status::AutoInstallInitiated, "Loaded the kernel modules the kernel NAT needs.");
            return result;
        }
    }
    checkProviderFiles(result, system);
    if (!probeNetNatClass(result, system)) {
        // With featuresReady true, installPrerequisites takes its repair path instead of loading
        // the modules one by one.
        if (elevated && result.featuresReady && attemptRemediation) {
            logInfo("[WinNAT] Kernel modules are available but no NAT chain could be made.");
            logInfo("[WinNAT] Loading the kernel modules again and resetting the NAT tables...");
            if (!installPrerequisites(result, system)) {
                // A successful repair that verified at once has already set Ready and its own
                // message, so neither branch here touches them.
                finish(result, Status::ProviderFilesMissing, "The kernel NAT modules could not be reloaded.");
            } else if (result.status != Status::Ready) {
                finish(result, Status::AutoInstallInitiated,
                       "The kernel NAT modules were reloaded; a restart is needed to finish.");
            }
            return result;
        }
        finish(result, Status::ProviderFilesMissing, "No kernel NAT (nftables masquerade) table could be made.");
        return result;
    }
    if (!checkWinNatService(result, system)) {
        finish(result, Status::ServiceUnavailable, "The nft tool is missing or does not run.");
        return result;
    }
    std::vector<std::string> advisories;
    if (!result.virtualizationEnabled) advisories.push_back("hardware virtualization not reported as enabled");
    if (!result.secondLevelTranslation) advisories.push_back("second level address translation not reported");
    // Reached with featuresReady false only in an elevated run where a module was reported missing
    // and yet the NAT chain could be made.
    if (!result.featuresReady) advisories.push_back("kernel modules missing: " + joined(result.missingFeatures, ", "));
    // With only the second flag absent, the message ends in "advisories: second level address
    // translation not reported"; the status is Ready either way.
    finish(result, Status::Ready,
           advisories.empty() ? "The kernel NAT is ready for use."
                              : "The kernel NAT is ready with advisories: " + joined(advisories, "; "));
    return result;
}

}  // namespace WinNat
