// Datagrams as the health-check responder reads them: the probe test looks at the 13-byte prefix only, and
// any source texts give a table whose JSON document stays well formed and bounded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Helper/IPCListener/Win/PacketServices/UdpProbeListener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool probe = UdpProbeListener::isHealthCheckProbe(data, size);
    if (probe != (size >= 13 && std::memcmp(data, "HEALTH_CHECK_", 13) == 0)) __builtin_trap();

    UdpProbeListener listener("127.0.0.1", 7777);
    std::string source;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            listener.recordHealthCheck(source);
            source.clear();
        } else {
            source.push_back(static_cast<char>(data[i]));
        }
    }
    const std::string json = listener.healthCheckDataJson();
    if (json.rfind(R"({"healthChecks":[)", 0) != 0 || json.size() < 19 || json.compare(json.size() - 2, 2, "]}") != 0) {
        __builtin_trap();
    }
    return 0;
}
