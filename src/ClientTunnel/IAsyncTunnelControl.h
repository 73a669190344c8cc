#pragma once

#include <functional>
#include <string>

// Starts and stops a tunnel off the GUI thread; each completion comes back on the GUI thread, once.
class IAsyncTunnelControl {
public:
    using Completion = std::function<void(bool success, std::string error)>;

    virtual ~IAsyncTunnelControl() = default;

    virtual void activateAsync(const std::string& tunnelId, Completion completion) = 0;
    virtual void deactivateAsync(const std::string& tunnelId, Completion completion) = 0;
};
