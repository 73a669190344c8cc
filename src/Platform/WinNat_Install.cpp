/*
 * Loads the kernel NAT's modules or repairs its tables, as lists of elevated steps run in order.
 * installPrerequisites picks the list from featuresReady, stops at the first real failure and,
 * after a repair, probes the NAT again to decide between Ready and AutoInstallInitiated.
 */
#include "Platform/WinNat.h"

namespace WinNat {
namespace {

constexpr std::chrono::seconds kSettleBeforeVerification{2};

}  // namespace

const std::vector<InstallStep>& fullInstallationSteps() {
    // The third field is the argument list, where "--" ends modprobe's options. The limits are in
    // milliseconds: 900000 is 15 minutes and 600000 is 10.
    static const std::vector<InstallStep> steps{
        {"Load the nf_tables kernel module", "modprobe", {"--", "nf_tables"}, 900000, true},
        {"Load the nft_chain_nat kernel module", "modprobe", {"--", "nft_chain_nat"}, 600000, true},
        {"Load the nft_masq kernel module", "modprobe", {"--", "nft_masq"}, 600000, true},
    };
    return steps;
}

// The helper makes its tables again when it next sets up a server tunnel.
const std::vector<InstallStep>& repairSteps() {
    // Adding a table that exists is no error in nft, so "add" before "delete" lets the reset
    // succeed whether or not the table was there. With -a, modprobe takes all the names as
    // modules; without it, those after the first would be read as module parameters.
    static const std::vector<InstallStep> steps{
        {"Reset the helper's kernel NAT table",
         "nft",
         {"add table ip quillmere_nat; delete table ip quillmere_nat"},
         30000,
         false},
        {"Reload the kernel NAT modules", "modprobe", {"-a", "nf_tables", "nft_chain_nat", "nft_masq"}, 120000, true},
        {"Reset the helper's user-space NAT table",
         "nft",
         {"add table ip quillmere_usernat; delete table ip quillmere_usernat"},
         30000,
         false},
    };
    return steps;
}

// Needs featuresReady to be settled beforehand. False means that elevation was unavailable or a
// step failed; status is then unchanged, and steps already done are not undone.
bool installPrerequisites(CheckResult& result, ISystem& system) {
    result.remediationAttempted = true;
    if (!system.canRequestElevation()) {
        logError("[WinNAT] Cannot request elevation to install required components.");
        return false;
    }
    const bool repair = result.featuresReady;
    logInfo(repair ? "[WinNAT] Kernel modules already available. Resetting the NAT tables to repair the kernel NAT..."
                   : "[WinNAT] Loading the kernel modules the kernel NAT needs...");
    for (const InstallStep& step : repair ? repairSteps() : fullInstallationSteps()) {
        // Stays negative when the step never ran to its end, which is then recorded as
        // kGeneralFailure; a real exit code of 1 becomes 0x80070001.
        int exitCode = -1;
        if (system.runElevatedStep(step, exitCode)) continue;
        if (exitCode == kRestartRequiredExitCode) {
            logInfo(
                "[WinNAT] A module load needs the running kernel's modules (restart required). Treating as success.");
            continue;
        }
        result.lastErrorCode = hresultFromCode(exitCode < 0 ? kGeneralFailure : exitCode);
        return false;
    }
    result.restartInitiated = false;
    if (!repair) {
        result.status = Status::AutoInstallInitiated;
        return true;
    }
    logInfo("[WinNAT] Repair complete. Checking the kernel NAT again...");
    system.pause(kSettleBeforeVerification);
    // A separate result keeps the flags and error codes of this second probe out of the caller's
    // result.
    CheckResult scratch;
    if (probeNetNatClass(scratch, system) && checkWinNatService(scratch, system)) {
        logInfo("[WinNAT] The kernel NAT is ready after the repair; no restart needed.");
        result.status = Status::Ready;
        result.message = "The kernel NAT was repaired.";
    } else {
        logInfo("[WinNAT] The kernel NAT is not ready after the repair; a restart is required.");
        result.status = Status::AutoInstallInitiated;
    }
    // True even when the second probe failed, so the caller must look at status to learn whether
    // the repair was enough.
    return true;
}

}  // namespace WinNat
