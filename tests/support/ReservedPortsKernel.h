#pragma once

#include <string>
#include <vector>

#include "Os/ICommandRunner.h"

namespace QuillmereTest {

// What sysctl reads and writes of a network namespace's port reservation: the reserved-port list (writes
// counted, and failed on request), the ephemeral range and the boot id.
class ReservedPortsKernel : public Os::ICommandRunner {
public:
    explicit ReservedPortsKernel(std::string initial = {}) : list(std::move(initial)) {}

    Os::CommandResult run(const std::vector<std::string>& argv, const Os::CommandOptions&) override {
        Os::CommandResult result;
        result.started = true;
        result.exitCode = 0;
        const std::string& last = argv.back();
        const std::string key = "net.ipv4.ip_local_reserved_ports";
        if (last == key) {
            result.output = list + "\n";
        } else if (last.starts_with(key + "=")) {
            if (failWrites) {
                result.exitCode = 1;
                result.output = "sysctl: permission denied";
                return result;
            }
            list = last.substr(key.size() + 1);
            ++writes;
        } else if (last == "net.ipv4.ip_local_port_range") {
            result.output = "32768\t60999\n";
        } else if (last == "kernel.random.boot_id") {
            result.output = bootId + "\n";
        }
        return result;
    }

    std::string list;
    std::string bootId = "5b1f9e0c-2d4a-4f7e-9a51-0c3b8e2d7f10";
    int writes = 0;
    bool failWrites = false;
};

}  // namespace QuillmereTest
