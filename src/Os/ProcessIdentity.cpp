#include "Os/ProcessIdentity.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace Os {

long long ProcessIdentity::processId() { return static_cast<long long>(getpid()); }

std::uint32_t ProcessIdentity::currentThreadId() { return static_cast<std::uint32_t>(gettid()); }

bool ProcessIdentity::runsAsRoot() { return geteuid() == 0; }

std::optional<unsigned long long> ProcessIdentity::startTime(long long processId) {
    std::ifstream file("/proc/" + std::to_string(processId) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text)) return std::nullopt;
    // The name in parentheses may hold spaces and parentheses itself: the fields follow the last ')'. The
    // start time is field 22, the 20th after the name.
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    for (int index = 3; index < 22; ++index) fields >> field;
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

}  // namespace Os
