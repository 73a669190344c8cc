/*
 * Maps an errno from opening a packet queue to a text for users, with fixed wording for the known
 * causes and the system's message for the rest. The description and the exception are both built
 * on that mapping, and the exception's path also writes it to the log.
 */
#include "Helper/IPCListener/Win/UserSpaceNat/WinDivertErrors.h"

#include <errno.h>
#include <string.h>

#include "Utils/CoreLogger.h"

namespace {

constexpr const char* kUnrecognised = "Unrecognised WinDivert failure.";

std::string systemMessage(int errorNumber) {
    char buffer[256] = {};
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* message = strerror_r(errorNumber, buffer, sizeof(buffer));
    // Copied into a string because the message may lie in the local buffer, which ends with this
    // function; a null message counts as empty.
    std::string text = message ? message : "";
    // Trailing blanks and line ends go, so that the error number added by the callers follows on
    // the same line. A message of nothing else becomes empty and gives way to the fallback text.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    return text.empty() ? kUnrecognised : text;
}

}  // namespace

WinDivertErrorInfo winDivertErrorText(int errorNumber) {
    WinDivertErrorInfo info;
    info.code = static_cast<std::uint32_t>(errorNumber);
    switch (errorNumber) {
        case ENOENT:
            info.text = "The kernel's netfilter packet queue (nfnetlink_queue) is not available.";
            // Set for this cause alone; it makes makeWinDivertOpenError log the advice to load the
            // module as a second entry.
            info.antivirusHint = true;
            break;
        case EACCES:
        case EPERM:
            info.text = "Access denied. The helper must run as root.";
            break;
        case EINVAL:
            info.text = "The kernel rejected the packet queue's settings.";
            break;
        case EPROTONOSUPPORT:
        case EAFNOSUPPORT:
            info.text = "The kernel has no netfilter packet queue support.";
            break;
        default:
            info.text = systemMessage(errorNumber);
            break;
    }
    return info;
}

std::string winDivertErrorDescription(int errorNumber) {
    const WinDivertErrorInfo info = winDivertErrorText(errorNumber);
    return info.text + " (error " + std::to_string(info.code) + ")";
}

std::runtime_error makeWinDivertOpenError(const std::string& layerName, int errorNumber) {
    const WinDivertErrorInfo info = winDivertErrorText(errorNumber);
    const std::string description = info.text + " (error " + std::to_string(info.code) + ")";
    CoreLogger::write(CoreLogger::kCritical, "WinDivertOpen(" + layerName + ") failed: " + description, "", 0);
    if (info.antivirusHint) {
        CoreLogger::write(CoreLogger::kCritical,
                          "Load the kernel module nfnetlink_queue (modprobe nfnetlink_queue). Until then this "
                          "device works for direct connections between your devices, but cannot share its "
                          "internet connection.",
                          "", 0);
    }
    // The advice stays in the log, while the exception carries only the description. ENOENT, which
    // is 2 on Linux, gives the fixed text on nfnetlink_queue followed by (error 2).
    return std::runtime_error("WinDivert (NAT) could not start: " + description);
}
