#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Starts and stops a tunnel off the GUI thread; each completion comes back on the GUI thread, once.
class IAsyncTunnelControl {
public:
    using Completion = std::function<void(bool success, std::string error)>;
    // A tunnel's byte counters, summed over its peers.
    struct Traffic {
        std::uint64_t txBytes = 0;
        std::uint64_t rxBytes = 0;
    };
    // finalTraffic: the counters read just before the tunnel was taken down; empty when it could not be read.
    using StopCompletion = std::function<void(bool success, std::string error, std::optional<Traffic> finalTraffic)>;

    virtual ~IAsyncTunnelControl() = default;

    virtual void activateAsync(const std::string& tunnelId, Completion completion) = 0;
    virtual void deactivateAsync(const std::string& tunnelId, StopCompletion completion) = 0;
};
