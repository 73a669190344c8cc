#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Why a packet queue of the user-space NAT could not be opened, in the words users are shown.
struct WinDivertErrorInfo {
    std::uint32_t code = 0;  // the errno value
    std::string text;
    bool antivirusHint = false;  // the kernel module advice goes with it
};

// The explanation for an errno from opening a packet queue: the fixed texts where the meaning matches, else
// the system's own message.
WinDivertErrorInfo winDivertErrorText(int errorNumber);
// text + " (error " + code + ")".
std::string winDivertErrorDescription(int errorNumber);
// Logs the failure at critical and returns the exception that the caller throws.
std::runtime_error makeWinDivertOpenError(const std::string& layerName, int errorNumber);
