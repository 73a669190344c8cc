// Parses arbitrary bytes as a UAPI "get=1" reply: a documented error or a record, never a crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "WireGuard/ConfigTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto config = ConfigTypes::parseUapiConfig(std::string(reinterpret_cast<const char*>(data), size));
        for (const auto& peer : config->peers) (void)peer.getPublicKeyBase64();
        (void)config->toConfString();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
