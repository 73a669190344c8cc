#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Os {

// A NETLINK_ROUTE socket: subscribed to multicast groups for change notices, or used for one dump
// request at a time. Non-blocking; callers wait on descriptor() (for example with ReadinessWaiter).
class RouteNetlinkSocket {
public:
    // groups: RTMGRP_* bits, 0 for a socket that only dumps.
    explicit RouteNetlinkSocket(std::uint32_t groups);
    RouteNetlinkSocket(const RouteNetlinkSocket&) = delete;
    RouteNetlinkSocket& operator=(const RouteNetlinkSocket&) = delete;
    ~RouteNetlinkSocket();

    bool isOpen() const { return descriptor_ >= 0; }
    const std::string& error() const { return error_; }
    int descriptor() const { return descriptor_; }

    // Asks the kernel for every object of one type (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE).
    bool requestDump(std::uint16_t type, std::uint8_t family);
    // One datagram, or an empty vector when nothing is waiting or the socket failed.
    std::vector<std::uint8_t> receive();
    // Every datagram of the dump last requested, until its NLMSG_DONE; waits at most timeoutMs in all.
    std::vector<std::vector<std::uint8_t>> receiveDump(int timeoutMs);

private:
    int descriptor_ = -1;
    std::uint32_t sequence_ = 0;
    std::string error_;
};

}  // namespace Os
