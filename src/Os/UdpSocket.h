#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Os {

// One IPv4 UDP socket. Addresses are dotted texts, ports in host order; failures are errno values.
class UdpSocket {
public:
    struct Received {
        enum class Status { Ok, TimedOut, Truncated, ShutDown, Failed };
        Status status = Status::Failed;
        // The datagram's real length, also when it was longer than the buffer (Truncated).
        std::size_t size = 0;
        std::string senderAddress;
        std::uint16_t senderPort = 0;
        int error = 0;
    };

    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // 0, or errno.
    int open();
    bool isOpen() const { return descriptor_ >= 0; }
    // 0, or errno (EADDRNOTAVAIL: the address is on no interface; EADDRINUSE: the port is taken).
    int bind(const std::string& address, std::uint16_t port);
    // 0, or errno. Bounds every later receive.
    int setReceiveTimeout(std::chrono::milliseconds timeout);
    // Bytes sent, or -errno.
    long sendTo(const void* data, std::size_t size, const std::string& address, std::uint16_t port);
    // One datagram into the buffer. A datagram longer than the buffer is reported as Truncated with its real
    // size, never handed on cut short.
    Received receiveFrom(void* buffer, std::size_t capacity);
    // The bound address as "a.b.c.d:port"; empty when the system cannot tell.
    std::string localAddress() const;
    // Wakes a receive that another thread is blocked in (close alone does not); later receives end at once.
    void shutdown();
    void close();

private:
    int descriptor_ = -1;
};

}  // namespace Os
