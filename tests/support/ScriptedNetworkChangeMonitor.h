#pragma once

#include "WireGuard/NetworkChangeMonitor.h"

namespace QuillmereTest {

// Major network changes when the test says so.
class ScriptedNetworkChangeMonitor : public WireGuard::NetworkChangeMonitor {
public:
    using NetworkChangeMonitor::NetworkChangeMonitor;
    void start() override { ++starts; }
    void stop() override {}
    void change() { emit majorNetworkChange(); }
    int starts = 0;
};

}  // namespace QuillmereTest
