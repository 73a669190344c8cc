/*
 * Finds out whether a kernel module is loaded, built in or available for the running kernel. It
 * reads sysfs, the module list and the release's own directory at the locations given in Paths, so
 * these can point elsewhere. Names are compared in canonicalName() form on both sides. A file that
 * cannot be read gives the same answer as one without the module.
 */
#include "Os/KernelModules.h"

#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Os/SystemToolPath.h"

namespace Os {
namespace {

constexpr std::chrono::seconds kModinfoLimit{10};
constexpr std::size_t kModinfoOutputBytes = 16 * 1024;

// The tools treat '-' and '_' in module names alike.
std::string canonicalName(std::string name) {
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

bool isDirectory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

KernelModules::KernelModules(Paths paths) : paths_(std::move(paths)) {}

std::string KernelModules::kernelRelease() {
    utsname name{};
    // Callers take the empty release as unknown and answer false, instead of searching the modules
    // root itself.
    if (::uname(&name) != 0) return {};
    return name.release;
}

bool KernelModules::supportsLoadableModules() const {
    std::error_code error;
    return std::filesystem::exists(paths_.procModules, error);
}

bool KernelModules::isLoaded(const std::string& name) const {
    const std::string wanted = canonicalName(name);
    // A slash would make the path below lead to something other than a module's own directory.
    if (wanted.empty() || wanted.find('/') != std::string::npos) return false;
    // Linux also keeps such a directory for some built-in modules, so true does not prove that a
    // file was loaded.
    if (isDirectory(paths_.sysModule + "/" + wanted)) return true;
    std::ifstream modules(paths_.procModules);
    std::string line;
    while (std::getline(modules, line)) {
        // The module name is the first word of the line.
        if (canonicalName(line.substr(0, line.find(' '))) == wanted) return true;
    }
    return false;
}

bool KernelModules::isBuiltIn(const std::string& name) const {
    const std::string wanted = canonicalName(name);
    const std::string release = kernelRelease();
    if (wanted.empty() || release.empty()) return false;
    std::ifstream builtin(paths_.modulesRoot + "/" + release + "/modules.builtin");
    std::string line;
    while (std::getline(builtin, line)) {
        // One path a line: kernel/net/netfilter/nf_tables.ko
        std::string file = line.substr(line.find_last_of('/') + 1);
        // The example path above is cut to nf_tables.ko and then to nf_tables; a line without
        // ".ko" is skipped.
        const auto suffix = file.rfind(".ko");
        if (suffix == std::string::npos) continue;
        if (canonicalName(file.substr(0, suffix)) == wanted) return true;
    }
    return false;
}

bool KernelModules::runningKernelTreeReplaced() const {
    const std::string release = kernelRelease();
    // While the running release has its own directory, nothing was replaced.
    if (release.empty() || isDirectory(paths_.modulesRoot + "/" + release)) return false;
    std::error_code error;
    // Another directory shows that modules are installed, but for a different kernel, as after an
    // upgrade without a restart. With none, or an unreadable root, the answer is false.
    for (const auto& entry : std::filesystem::directory_iterator(paths_.modulesRoot, error)) {
        if (entry.is_directory(error)) return true;
    }
    return false;
}

CommandResult KernelModules::describe(ICommandRunner& runner, const std::string& name) {
    const std::string modinfo = SystemToolPath::resolve("modinfo");
    if (modinfo.empty()) {
        CommandResult missing;
        missing.error = "modinfo is not installed";
        return missing;
    }
    CommandOptions options;
    options.timeout = kModinfoLimit;
    options.maxOutputBytes = kModinfoOutputBytes;
    // -n prints only the module's file name, and "--" keeps a name that begins with '-' from being
    // read as an option.
    return runner.run({modinfo, "-n", "--", name}, options);
}

}  // namespace Os
