// Arbitrary bytes as packets through the user-space NAT's translator, both ways: the first byte picks the
// direction, the rest is the packet, copied into a buffer of exactly its length so that any read past it
// is caught. Client 10.8.0.2 has live UDP, TCP and ICMP mappings, so inbound packets reach the rewriting
// paths.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Helper/IPCListener/Win/UserSpaceNat/NatPacketTranslator.h"
#include "Utils/CoreLogger.h"

namespace {

std::uint32_t address(const char* text) {
    in_addr value{};
    inet_pton(AF_INET, text, &value);
    return value.s_addr;
}

struct Lab {
    Lab() : translator(table, address("192.0.2.1"), 1, 2) {
        const std::uint32_t client = address("10.8.0.2");
        const std::uint32_t remote = address("192.0.2.2");
        table.getOrCreateMapping({client, 5000, 17}, remote, 4000, 0);
        table.getOrCreateMapping({client, 5000, 6}, remote, 80, 0x02);
        table.getOrCreateMapping({client, 77, 1}, remote, 0, 0);
    }
    NATManager::Settings narrowRange() {
        NATManager::Settings settings;
        settings.portRangeStart = 30000;
        settings.portRangeEnd = 30002;
        return settings;
    }
    NATManager table{narrowRange()};
    NatPacketTranslator translator;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (CoreLogger::setLevel(CoreLogger::kCritical + 1), true);
    (void)quiet;
    static Lab lab;
    if (size == 0) return 0;
    std::unique_ptr<std::uint8_t[]> packet(new std::uint8_t[size - 1]);
    std::copy(data + 1, data + size, packet.get());
    const auto result = (data[0] & 1) ? lab.translator.translateInbound(packet.get(), size - 1)
                                      : lab.translator.translateOutbound(packet.get(), size - 1);
    if (result > NatPacketTranslator::Drop) __builtin_trap();
    return 0;
}
