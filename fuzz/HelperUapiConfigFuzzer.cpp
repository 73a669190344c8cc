// The configuration lines of SET_CONFIGURATION as the helper's model reads them: arbitrary lines give a
// parse error or a configuration, never a crash, and a parsed configuration diffs cleanly against itself
// and an empty one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Helper/IPCListener/Common/UapiConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(data[i]));
        }
    }
    lines.push_back(line);
    const UapiParseResult parsed = UapiConfig::parse(lines);
    if (UapiConfig::diffToSetBatch(parsed.config, parsed.config).hasChanges) __builtin_trap();
    for (const auto& batch : UapiConfig::diffToSetBatch(UapiConfig{}, parsed.config).batches) {
        if (batch.size() < 2 || batch.front() != "set=1") __builtin_trap();
    }
    return 0;
}
