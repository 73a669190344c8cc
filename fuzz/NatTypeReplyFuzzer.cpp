// The helper's reply to a NAT-type request, read the way the client reads it off the socket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "IPC/PipeFrame.h"
#include "IPC/Win/NamedPipeClientWin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string reply =
        PipeFrame::decodeText(std::string_view(reinterpret_cast<const char*>(data), size & ~std::size_t{1}));
    const auto parsed = NamedPipeClientWin::NatTypeReply::fromReply(reply);
    if (!parsed.complete && !(parsed.behavior.empty() && parsed.filtering.empty() && parsed.externalIp.empty())) {
        __builtin_trap();
    }
    return 0;
}
