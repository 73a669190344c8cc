/*
 * Probes a Linux system for processor features, distribution, kernel modules, the nft tool and
 * working NAT, and runs single installation steps as root. The parsers for cpuinfo and os-release
 * text are separate from the functions that read those files, so they can be fed text directly.
 * Probes that run a tool keep "could not start" apart from "ran and failed" and return a numeric
 * code where they have one. Elevated steps go through WindowsServiceManager, and callers reach
 * everything through the one object that systemProbes() returns.
 */
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "Os/ScratchNetworkNamespace.h"
#include "Os/SystemCommandRunner.h"
#include "Os/SystemToolPath.h"
#include "Platform/WinNatSystem.h"
#include "Platform/WindowsServiceManager.h"

namespace WinNat {
namespace {

// The same number as ENOENT, used wherever a file or tool is missing or could not be started.
constexpr int kFileNotFound = 2;
// env(1)'s answers when it could not start the tool.
constexpr int kEnvCannotRun = 126;
constexpr int kEnvNotFound = 127;
constexpr std::chrono::seconds kNftVersionLimit{10};
// Passed to env as an argument after -i, so PATH is the only variable the elevated tool starts
// with.
const char* const kCleanPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The same kind of chain as the helper's kernel NAT, made and deleted in one transaction.
const std::string kScratchNatRuleset =
    "table ip quillmere_probe {\n"
    "\tchain postrouting { type nat hook postrouting priority srcnat; policy accept; masquerade; }\n"
    "}\n"
    "delete table ip quillmere_probe\n";

// Gives nullopt only when the file cannot be opened; an empty file comes back as an empty string.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Strips one pair of matching quotes: "debian" in double quotes becomes debian, while a value that
// opens with one kind and ends with another stays as it is. The size test keeps a lone quote
// character from counting as both ends.
std::string unquoted(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

bool hasWord(const std::string& line, const std::string& word) {
    // Without a colon, find returns npos and npos + 1 wraps to 0, so the whole line is searched.
    // Whole words are compared, so "ept" does not match "ept_ad".
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string each;
    while (words >> each) {
        if (each == word) return true;
    }
    return false;
}

}  // namespace

bool SystemProbes::isRunningElevated() { return WindowsServiceManager::IsRunningElevated(); }

bool SystemProbes::canRequestElevation() { return WindowsServiceManager::CanRequestElevation(); }

// Folds the flag lines of all processors into one report, where a feature counts once any line
// names it.
HardwareReport SystemProbes::processorFlags(const std::string& cpuinfo) {
    HardwareReport report;
    std::istringstream lines(cpuinfo);
    std::string line;
    bool sawFlags = false;
    bool virtualization = false;
    bool translation = false;
    while (std::getline(lines, line)) {
        // The key may carry trailing tabs, as in "flags\t\t: fpu vmx", which is why the test below
        // compares only its beginning.
        const std::string key = line.substr(0, line.find(':'));
        // "flags" lists the processor's features, "vmx flags" the virtualisation extensions (ept among them).
        if (key.rfind("flags", 0) != 0 && key.rfind("vmx flags", 0) != 0) continue;
        sawFlags = true;
        virtualization = virtualization || hasWord(line, "vmx") || hasWord(line, "svm");
        translation = translation || hasWord(line, "ept") || hasWord(line, "npt");
    }
    // With no flag line at all, the report keeps its default values: nothing was learned, which
    // differs from a processor that lacks the features.
    if (sawFlags) {
        report.virtualization = virtualization;
        report.secondLevelTranslation = translation;
    }
    return report;
}

HardwareReport SystemProbes::probeHardware() {
    const auto cpuinfo = readFile("/proc/cpuinfo");
    if (!cpuinfo) {
        HardwareReport unreadable;
        // Uses the errno left by the failed open, or 2 when errno is zero, so that the report
        // still carries an error.
        unreadable.errorCode = hresultFromCode(errno ? errno : kFileNotFound);
        return unreadable;
    }
    return processorFlags(*cpuinfo);
}

std::string SystemProbes::osReleaseId(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The match must start the line, so VERSION_ID= and ID_LIKE= are passed over. The first
        // match wins.
        if (line.rfind("ID=", 0) == 0) return unquoted(line.substr(3));
    }
    return {};
}

std::optional<std::string> SystemProbes::readEditionId() {
    auto text = readFile("/etc/os-release");
    // The second path is tried only when the first cannot be opened, not when the first lacks an
    // ID line.
    if (!text) text = readFile("/usr/lib/os-release");
    if (!text) return std::nullopt;
    const std::string id = osReleaseId(*text);
    if (id.empty()) return std::nullopt;
    return id;
}

FeatureQuery SystemProbes::queryFeature(const std::string& feature) {
    // A kernel without loadable modules has built in whatever it has; the scratch NAT table tells the rest.
    if (!modules_.supportsLoadableModules() || modules_.isLoaded(feature) || modules_.isBuiltIn(feature)) {
        return {FeatureQuery::Outcome::Enabled, 0};
    }
    Os::SystemCommandRunner runner;
    const Os::CommandResult info = Os::KernelModules::describe(runner, feature);
    if (!info.started) return {FeatureQuery::Outcome::QueryFailed, kFileNotFound};
    if (!info.succeeded()) return {FeatureQuery::Outcome::ToolFailed, info.exitCode};
    // The module's description was found although it is neither loaded nor built in, so it is
    // available but not active.
    return {FeatureQuery::Outcome::NotEnabled, 0};
}

std::optional<std::vector<std::string>> SystemProbes::missingProviderFiles() {
    std::vector<std::string> missing;
    for (const char* tool : {"modprobe", "modinfo", "unshare", "env"}) {
        // The names collected here are tools that did not resolve to a path; an empty list means
        // that none is missing.
        if (Os::SystemToolPath::resolve(tool).empty()) missing.push_back(tool);
    }
    return missing;
}

NatTableProbe SystemProbes::makeScratchNatTable() {
    Os::SystemCommandRunner runner;
    const Os::CommandResult result =
        Os::ScratchNetworkNamespace::applyNftables(runner, kScratchNatRuleset, isRunningElevated());
    NatTableProbe probe;
    probe.made = result.succeeded();
    if (!result.started) {
        probe.errorCode = hresultFromCode(kFileNotFound);
        // A tool that never started has only the runner's error text; one that ran and failed has
        // its own output to show.
        probe.detail = result.error;
    } else if (!probe.made) {
        probe.errorCode = hresultFromCode(result.exitCode > 0 ? result.exitCode : 31);
        probe.detail = result.output;
    }
    return probe;
}

ServiceQuery SystemProbes::queryService() {
    // Resolving, starting and exit status are judged in turn, each with its own state. Nothing
    // here looks for a running process, so a working nft is reported as Stopped.
    const std::string nft = Os::SystemToolPath::resolve("nft");
    if (nft.empty()) return {ServiceQuery::State::NotFound, kFileNotFound};
    Os::SystemCommandRunner runner;
    Os::CommandOptions options;
    options.timeout = kNftVersionLimit;
    const Os::CommandResult version = runner.run({nft, "--version"}, options);
    if (!version.started) return {ServiceQuery::State::QueryFailed, kFileNotFound};
    if (!version.succeeded()) return {ServiceQuery::State::Unusable, 0};
    return {ServiceQuery::State::Stopped, 0};
}

bool SystemProbes::runElevatedStep(const InstallStep& step, int& exitCode) {
    const std::string tool = Os::SystemToolPath::resolve(step.tool);
    const std::string env = Os::SystemToolPath::resolve("env");
    if (tool.empty() || env.empty()) {
        // The message names the step's tool when both lookups fail, since that one is tested
        // first.
        exitCode = kFileNotFound;
        logError("[WinNAT] Unable to resolve " + (tool.empty() ? step.tool : std::string("env")) +
                 " path for elevated command.");
        return false;
    }
    // Nothing of the caller's environment reaches the root process.
    std::vector<std::string> arguments{"-i", kCleanPath, tool};
    arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
    int code = -1;
    const bool ran = WindowsServiceManager::RunElevated(env, arguments, &code, step.limitMs);
    // env could not start the tool: nothing ran, which is a failure whatever the elevation said.
    if (ran && code != kEnvCannotRun && code != kEnvNotFound) exitCode = code;
    // A failed module load is reported as "restart required" when the running kernel's module tree
    // has been replaced. The log line and the caller then see that code instead of the tool's own.
    if (ran && exitCode > 0 && step.loadsModules && modules_.supportsLoadableModules() &&
        modules_.runningKernelTreeReplaced()) {
        exitCode = kRestartRequiredExitCode;
    }
    const bool succeeded = ran && exitCode == 0;
    const std::string line = step.description + " (exit code " + std::to_string(exitCode) + ")";
    if (succeeded) {
        logInfo("[WinNAT] Elevated command succeeded: " + line);
    } else {
        logWarning("[WinNAT] Elevated command failed: " + line);
    }
    return succeeded;
}

void SystemProbes::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

ISystem& systemProbes() {
    // Created on the first call and shared by later ones; the language makes this initialisation
    // thread-safe.
    static SystemProbes probes;
    return probes;
}

}  // namespace WinNat
