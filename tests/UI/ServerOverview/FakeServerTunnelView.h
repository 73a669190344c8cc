#pragma once

#include <stdexcept>

#include "UI/ServerOverview/IServerTunnelView.h"

// A server tunnel as the screens read it; each field set by the test.
struct FakeServerTunnelView : IServerTunnelView {
    QString name;
    std::optional<QString> address;
    std::optional<ConfigTypes::TunnelConfig> running;
    bool runningThrows = false;

    QString serverName() const override { return name; }
    std::optional<QString> serverAddress() const override { return address; }
    std::optional<ConfigTypes::TunnelConfig> runningConfig() override {
        if (runningThrows) throw std::runtime_error("helper gone");
        return running;
    }
};

inline ConfigTypes::KeyBytes keyOf(std::uint8_t fill) { return ConfigTypes::KeyBytes(32, fill); }
