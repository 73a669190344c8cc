// Arbitrary bytes as one frame payload through the helper's checks and dispatcher, without a socket:
// every request is refused or answered, never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Helper/IPCListener/Win/NetworkConfiguration/UnavailableNetworkConfiguration.h"
#include "Helper/IPCListener/Win/PacketServices/UnavailablePacketServices.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "IPC/PipeFrame.h"
#include "Utils/CoreLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Log lines would only slow the search down.
    static const bool quiet = (CoreLogger::setLevel(CoreLogger::kCritical + 1), true);
    (void)quiet;
    // No WireGuard program: a fuzzed CREATE_INTERFACE must never start a process.
    static WireGuardHelperWin helper(
        HelperSettings{"/nonexistent/quillmere-fuzz.sock", "quillmere", std::nullopt, "/nonexistent", {}},
        std::make_unique<UnavailableNetworkConfiguration>(), std::make_unique<UnavailablePacketServices>());
    const std::string_view payload(reinterpret_cast<const char*>(data), size & ~size_t{1});
    std::u16string request = PipeFrame::decodeText(payload);
    if (!PipeFrame::isWellFormedUtf16(request)) return 0;
    if (!request.empty() && request.back() == u'\0') request.pop_back();
    if (request.empty()) return 0;
    std::u16string response;
    // As root, the caller that reaches every command.
    helper.handleRequest(Os::PeerCredentials{}, request, response);
    if (response.empty()) __builtin_trap();
    return 0;
}
