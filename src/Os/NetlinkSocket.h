#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Os {

// A netlink socket of one protocol (NETLINK_ROUTE, NETLINK_SOCK_DIAG): subscribed to multicast groups for
// change notices, or used for one dump request at a time. Non-blocking; callers wait on descriptor() (for
// example with ReadinessWaiter). It speaks for the network namespace of the thread that opens it.
class NetlinkSocket {
public:
    // groups: the protocol's multicast bits (RTMGRP_*), 0 for a socket that only dumps.
    NetlinkSocket(int protocol, std::uint32_t groups);
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    ~NetlinkSocket();

    bool isOpen() const { return descriptor_ >= 0; }
    const std::string& error() const { return error_; }
    int descriptor() const { return descriptor_; }
    // The errno of the last failure, 0 while none.
    int errorNumber() const { return errorNumber_; }

    // Asks the kernel for every object of one type (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE).
    bool requestDump(std::uint16_t type, std::uint8_t family);
    // The same with a request body of the protocol's own (for example inet_diag_req_v2).
    bool requestDump(std::uint16_t type, const void* body, std::size_t bodyBytes);
    // One datagram, or an empty vector when nothing is waiting or the socket failed.
    std::vector<std::uint8_t> receive();
    // A dump of a few thousand entries comes in a handful of datagrams; a kernel that takes longer has failed.
    static constexpr int kDumpTimeoutMs = 2000;
    // Every datagram of the dump last requested, until its NLMSG_DONE; waits at most timeoutMs in all.
    std::vector<std::vector<std::uint8_t>> receiveDump(int timeoutMs);

private:
    int descriptor_ = -1;
    std::uint32_t sequence_ = 0;
    std::string error_;
    int errorNumber_ = 0;

    void fail();
};

}  // namespace Os
