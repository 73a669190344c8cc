// A datagram as the STUN client reads an answer: any bytes give at most a well-formed mapped address and
// other address, never a read past the datagram, and match a request only with its own transaction id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/PacketServices/StunMessage.h"

namespace {

bool isAddressText(const std::string& text, bool withPort) {
    int dots = 0;
    int colons = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (c == ':')
            ++colons;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3 && colons == (withPort ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the datagram's size, so that a sanitizer sees any read past it.
    const std::vector<std::uint8_t> datagram(data, data + size);
    std::string mapped;
    StunEndpoint other{"", 0};
    StunMessage::parseStunAttributes(datagram.data(), datagram.size(), mapped, other);
    if (!mapped.empty() && !isAddressText(mapped, true)) __builtin_trap();
    if (!other.host.empty() && !isAddressText(other.host, false)) __builtin_trap();

    auto request = StunMessage::buildStunBindingRequest(false, false);
    const bool matchesFresh = StunMessage::isAnswerTo(request, datagram.data(), datagram.size());
    if (size >= StunMessage::kHeaderBytes) {
        std::copy(data + 8, data + 20, request.begin() + 8);
        const bool matchesOwnId = StunMessage::isAnswerTo(request, datagram.data(), datagram.size());
        if (matchesFresh && !matchesOwnId) __builtin_trap();
    }
    return 0;
}
