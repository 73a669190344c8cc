#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "WireGuard/IPortForwarding.h"

namespace QuillmereTest {

// Gateway port mapping that only records what the tunnel wrapper asked ("start utun0 33535", "release utun0"),
// so wrapper tests send nothing to a real gateway.
class RecordingPortForwarding : public WireGuard::IPortForwarding {
public:
    void startPortForwarding(const std::string& interfaceName, int port) override {
        const std::lock_guard lock(mutex);
        calls.push_back("start " + interfaceName + " " + std::to_string(port));
    }
    void stopPortForwarding(const std::string& interfaceName) override {
        const std::lock_guard lock(mutex);
        calls.push_back("stop " + interfaceName);
    }
    void releasePortForwarding(const std::string& interfaceName) override {
        const std::lock_guard lock(mutex);
        calls.push_back("release " + interfaceName);
    }
    void handleNetworkChange() override {
        const std::lock_guard lock(mutex);
        calls.push_back("network change");
    }
    std::vector<std::string> recorded() {
        const std::lock_guard lock(mutex);
        return calls;
    }

private:
    std::mutex mutex;
    std::vector<std::string> calls;
};

}  // namespace QuillmereTest
