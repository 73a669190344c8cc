// The helper's GET_CONFIGURATION reply as the health check judges it, read off the socket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "IPC/PipeFrame.h"
#include "WireGuard/Win/WireGuardWrapperWin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string reply =
        PipeFrame::decodeText(std::string_view(reinterpret_cast<const char*>(data), size & ~std::size_t{1}));
    if (WireGuard::WireGuardWrapperWin::isConfigurationReplyOk(reply) &&
        reply.find(u"errno=0") == std::u16string::npos) {
        __builtin_trap();
    }
    return 0;
}
