#pragma once

#include "Helper/IPCListener/Win/ServerNat/NATHandler.h"

// The user-space NAT of a helper built without packet interception: it never starts, and says so, so
// that the server NAT falls back to the kernel's.
class UnavailableNatHandler : public NATHandler {
public:
    static constexpr const char* kReason = "the user-space NAT is not part of this build of QuillmereHelper";

    void start() override;
    void stop() override {}
    void addSubnet(const std::u16string&) override { start(); }
    void removeSubnet(const std::u16string&) override {}
};
