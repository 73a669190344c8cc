#pragma once

#include <string>

#include "Os/ICommandRunner.h"

namespace Os {

// Kernel module state: loaded (/proc/modules, /sys/module), built into the kernel (modules.builtin of the
// running kernel), known to the module tools (modinfo). Paths can be set from outside for tests.
class KernelModules {
public:
    struct Paths {
        std::string procModules = "/proc/modules";
        std::string sysModule = "/sys/module";
        std::string modulesRoot = "/lib/modules";
    };

    KernelModules() = default;
    explicit KernelModules(Paths paths);

    // The running kernel's release (uname -r); empty when it cannot be read.
    static std::string kernelRelease();
    // False for a kernel built without loadable-module support: everything it has is built in.
    bool supportsLoadableModules() const;
    bool isLoaded(const std::string& name) const;
    bool isBuiltIn(const std::string& name) const;
    // The module directory holds other kernels' trees but not the running kernel's: an upgrade replaced it,
    // and nothing more can be loaded until the machine restarts into the new kernel.
    bool runningKernelTreeReplaced() const;
    // modinfo -n <name> (absolute path); exit code 0 when the module is available to load.
    static CommandResult describe(ICommandRunner& runner, const std::string& name);

private:
    Paths paths_;
};

}  // namespace Os
