#pragma once

#include <optional>
#include <string>

#include "Os/ICommandRunner.h"

namespace Os {

// One kernel parameter of the calling process's network namespace (net.* values are per namespace),
// read and written with sysctl(8).
class SysctlValue {
public:
    // name as sysctl writes it, e.g. "net.ipv4.ip_forward".
    SysctlValue(ICommandRunner& runner, std::string name);

    const std::string& name() const { return name_; }
    // The value without its line break; absent with the reason in error.
    std::optional<std::string> read(std::string& error) const;
    bool write(const std::string& value, std::string& error) const;

private:
    bool run(const std::vector<std::string>& arguments, std::string& output, std::string& error) const;

    ICommandRunner& runner_;
    std::string name_;
};

}  // namespace Os
