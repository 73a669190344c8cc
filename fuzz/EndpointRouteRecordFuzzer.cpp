// Reads arbitrary bytes as one recorded route of the network state file: a record that writes back to
// the same record, or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/EndpointRouteRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto record = EndpointRouteRecord::fromRecordText(std::string(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    if (!record->isComplete() || EndpointRouteRecord::fromRecordText(record->toRecordText()) != record) std::abort();
    (void)record->describe();
    return 0;
}
