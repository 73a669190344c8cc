// Server lists, peer lists and connection answers come from the network: whatever JSON arrives, their
// readers throw the JSON library's errors or give a record, never crash.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Signalling/ConnectionResponse.h"
#include "Signalling/PeerInfo.h"
#include "Signalling/Server.h"

namespace {

template <typename Record>
void read(const nlohmann::json& value) {
    try {
        (void)value.get<Record>();
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    read<std::vector<Server>>(value);
    read<std::vector<PeerInfo>>(value);
    if (value.is_object()) {
        read<Server>(value);
        read<PeerInfo>(value);
        try {
            value.get<ConnectionResponse>().toClientConfig(ConfigTypes::KeyBytes(32, 0));
        } catch (const nlohmann::json::exception&) {
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
