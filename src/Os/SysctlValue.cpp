/*
 * Reads and writes a kernel parameter by running the sysctl tool. Both directions go through run,
 * which checks the name, finds the tool and turns a failed command into an error text.
 */
#include "Os/SysctlValue.h"

#include <algorithm>
#include <chrono>

#include "Os/SystemToolPath.h"

namespace Os {
namespace {

constexpr std::chrono::milliseconds kSysctlTimeoutMs{5000};
// Bounds what is kept of the tool's output, which also ends up in error texts.
constexpr std::size_t kMaxSysctlOutputBytes = 4096;

bool isSafeName(const std::string& name) {
    // With "-" and "/" excluded, a name can be neither an option nor a path.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

// An empty value is an empty list.
bool isSafeValue(const std::string& value) { return value.find_first_of("\r\n=") == std::string::npos; }

}  // namespace

SysctlValue::SysctlValue(ICommandRunner& runner, std::string name) : runner_(runner), name_(std::move(name)) {}

std::optional<std::string> SysctlValue::read(std::string& error) const {
    std::string output;
    if (!run({"-n", name_}, output, error)) return std::nullopt;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

bool SysctlValue::write(const std::string& value, std::string& error) const {
    if (!isSafeValue(value)) {
        error = "refusing to write \"" + value + "\" to " + name_;
        return false;
    }
    std::string output;
    // Name and value form one argument, such as "net.ipv4.ip_forward=1", so spaces in the value do
    // not split it.
    return run({"-w", name_ + "=" + value}, output, error);
}

bool SysctlValue::run(const std::vector<std::string>& arguments, std::string& output, std::string& error) const {
    if (!isSafeName(name_)) {
        error = "invalid kernel parameter name \"" + name_ + "\"";
        return false;
    }
    const std::string sysctl = SystemToolPath::resolve("sysctl");
    if (sysctl.empty()) {
        error = "sysctl is not installed";
        return false;
    }
    std::vector<std::string> argv{sysctl};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandOptions options;
    options.timeout = kSysctlTimeoutMs;
    options.maxOutputBytes = kMaxSysctlOutputBytes;
    const CommandResult result = runner_.run(argv, options);
    output = result.output;
    if (!result.succeeded()) {
        // The last argument is the name when reading and "name=value" when writing, so the message
        // shows what was attempted.
        error = "sysctl " + arguments.back() + " failed (" + result.describe() + "): " + result.output;
        return false;
    }
    return true;
}

}  // namespace Os
