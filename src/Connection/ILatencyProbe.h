#pragma once

#include <functional>

// The health checks of a connected server as the session monitor sees them: each probe's outcome, a reply with
// its round-trip time or an error.
class ILatencyProbe {
public:
    using ResultHandler = std::function<void(bool replied, double latencyMs)>;
    virtual ~ILatencyProbe() = default;
    virtual void setResultHandler(ResultHandler handler) = 0;
};
