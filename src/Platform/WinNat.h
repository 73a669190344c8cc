#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whether this machine can share its network through the kernel's NAT (nftables), the kernel NAT the helper
// falls back to when its user-space NAT cannot start; and the elevated steps that install or repair it.
namespace WinNat {

// The number is also the exit code of the check command.
enum class Status : std::int32_t {
    Ready = 0,
    HardwareNotSupported = 1,
    UnsupportedEdition = 2,
    FeaturesMissing = 3,
    ProviderFilesMissing = 4,
    ServiceUnavailable = 5,
    AutoInstallInitiated = 6,
};

struct CheckResult {
    Status status = Status::Ready;
    bool virtualizationEnabled = false;
    bool secondLevelTranslation = false;
    bool editionSupported = false;
    bool featuresReady = false;
    bool providerFilesReady = false;
    // The kernel let a NAT table be made (in a scratch network namespace).
    bool netNatClassReady = false;
    // nft, the tool that drives the kernel NAT, is there and runs.
    bool serviceReady = false;
    bool remediationAttempted = false;
    bool restartInitiated = false;
    bool optionalFeatureCheckAttempted = false;
    // Kernel modules the NAT needs that are neither loaded nor built in, in query order.
    std::vector<std::string> missingFeatures;
    // The os-release ID.
    std::string editionId;
    std::string message;
    // HRESULT form of the latest failing call (0x80070000 | code); every failure overwrites it.
    std::int32_t lastErrorCode = 0;
};

// The kernel modules of the NAT, in query order.
const std::vector<std::string>& requiredFeatures();

struct HardwareReport {
    std::optional<bool> virtualization;  // absent: unknown
    std::optional<bool> secondLevelTranslation;
    std::int32_t errorCode = 0;  // non-zero when the processor list could not be read
};

struct FeatureQuery {
    enum class Outcome { Enabled, NotEnabled, QueryFailed, ToolFailed };
    Outcome outcome = Outcome::QueryFailed;
    int code = 0;  // the errno of a failed start, or the tool's exit code
};

struct NatTableProbe {
    bool made = false;
    std::int32_t errorCode = 0;
    std::string detail;
};

struct ServiceQuery {
    enum class State { Stopped, Running, Unusable, NotFound, QueryFailed };
    State state = State::QueryFailed;
    int error = 0;
};

// One elevated step: a system tool (by name, resolved in the system directories) with its arguments.
struct InstallStep {
    std::string description;
    std::string tool;
    std::vector<std::string> arguments;
    long long limitMs = 0;
    bool loadsModules = false;
};

// Exit code of a step that needs a restart before it can work (a module that the running kernel cannot
// load because the kernel was upgraded underneath it); counted as success.
constexpr int kRestartRequiredExitCode = 3010;

const std::vector<InstallStep>& fullInstallationSteps();
const std::vector<InstallStep>& repairSteps();

// Everything the checks ask of the machine; tests put a fake in its place.
class ISystem {
public:
    virtual ~ISystem() = default;
    virtual bool isRunningElevated() = 0;
    virtual bool canRequestElevation() = 0;
    virtual HardwareReport probeHardware() = 0;
    // Absent when os-release cannot be read or names no ID.
    virtual std::optional<std::string> readEditionId() = 0;
    virtual FeatureQuery queryFeature(const std::string& feature) = 0;
    // The missing tool paths; absent when the system directories cannot be told.
    virtual std::optional<std::vector<std::string>> missingProviderFiles() = 0;
    virtual NatTableProbe makeScratchNatTable() = 0;
    virtual ServiceQuery queryService() = 0;
    // Runs the step elevated; true only when it ran to its end with exit code 0. The exit code is written
    // when the process ran to its end.
    virtual bool runElevatedStep(const InstallStep& step, int& exitCode) = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

// The real machine.
ISystem& systemProbes();

CheckResult runEligibilityChecks(bool attemptRemediation, ISystem& system = systemProbes());
void probeHardwareCapabilities(CheckResult& result, ISystem& system);
bool checkEdition(CheckResult& result, ISystem& system);
void checkOptionalFeatures(CheckResult& result, ISystem& system);
void checkProviderFiles(CheckResult& result, ISystem& system);
bool probeNetNatClass(CheckResult& result, ISystem& system);
bool checkWinNatService(CheckResult& result, ISystem& system);
bool installPrerequisites(CheckResult& result, ISystem& system);

const char* statusName(Status status);
inline const char* statusName(int status) { return statusName(static_cast<Status>(status)); }
// Writes the result as dynamic properties of the application object; nothing without one.
void saveCheckResult(const CheckResult& result);
// The body of "--winnat-check": runs, saves, logs and returns the status number.
int runCheckCommand(bool attemptRemediation, ISystem& system = systemProbes());

// The code of a step that failed without giving one of its own.
inline constexpr int kGeneralFailure = 31;
// 0 stays 0, a positive code c becomes 0x80070000 | (c & 0xFFFF), a negative value is kept.
std::int32_t hresultFromCode(int code);
// A "[WinNAT]" line at the level named, to the log and to standard output.
void logInfo(const std::string& line);
void logWarning(const std::string& line);
void logError(const std::string& line);

}  // namespace WinNat
