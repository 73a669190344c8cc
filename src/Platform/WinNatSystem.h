#pragma once

#include <string>

#include "Os/KernelModules.h"
#include "Platform/WinNat.h"

namespace WinNat {

// The checks on this machine: /proc/cpuinfo for the processor's virtualisation flags, os-release for the
// edition, the kernel's NAT modules, the tools in the system directories, a scratch NAT table in a network
// namespace of its own, and nft. Elevated steps run through the program's elevation with absolute tool paths
// and an empty environment.
class SystemProbes : public ISystem {
public:
    SystemProbes() = default;
    explicit SystemProbes(Os::KernelModules modules) : modules_(std::move(modules)) {}

    bool isRunningElevated() override;
    bool canRequestElevation() override;
    HardwareReport probeHardware() override;
    std::optional<std::string> readEditionId() override;
    FeatureQuery queryFeature(const std::string& feature) override;
    std::optional<std::vector<std::string>> missingProviderFiles() override;
    NatTableProbe makeScratchNatTable() override;
    ServiceQuery queryService() override;
    bool runElevatedStep(const InstallStep& step, int& exitCode) override;
    void pause(std::chrono::milliseconds duration) override;

    // The ID of an os-release text; empty when it names none.
    static std::string osReleaseId(const std::string& text);
    // Virtualisation (vmx, svm) and second-level translation (ept, npt) flags of a /proc/cpuinfo text.
    static HardwareReport processorFlags(const std::string& cpuinfo);

private:
    Os::KernelModules modules_;
};

}  // namespace WinNat
