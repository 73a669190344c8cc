#include "Os/PacketQueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Os {
namespace {

// A netlink message carries the packet and a few hundred bytes of attributes.
constexpr std::size_t kReceiveBufferBytes = 65536 + 4096;
constexpr int kSocketBufferBytes = 8 * 1024 * 1024;
constexpr std::uint32_t kQueueMaxLength = 4096;

}  // namespace

PacketQueue::PacketQueue() : buffer_(new std::uint8_t[kReceiveBufferBytes]) {}

PacketQueue::~PacketQueue() { close(); }

bool PacketQueue::open(std::uint16_t queueNumber, std::uint32_t copyBytes, Handler handler, int& error,
                       const Options& options) {
    close();
    handler_ = std::move(handler);
    modifiedMark_ = options.modifiedMark;
    repeatModified_ = options.repeatModified;
    wakeDescriptor_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    handle_ = wakeDescriptor_ >= 0 ? nfq_open() : nullptr;
    if (!handle_) {
        error = errno != 0 ? errno : EPROTONOSUPPORT;
        close();
        return false;
    }
    errno = 0;
    queue_ = nfq_create_queue(handle_, queueNumber, &PacketQueue::onPacket, this);
    if (!queue_ || nfq_set_mode(queue_, NFQNL_COPY_PACKET, copyBytes) < 0) {
        error = errno != 0 ? errno : EINVAL;
        // The kernel refuses a queue number that another socket holds with EPERM, which for root can mean
        // nothing else.
        if (error == EPERM && ::geteuid() == 0) error = EBUSY;
        close();
        return false;
    }
    nfq_set_queue_maxlen(queue_, kQueueMaxLength);
    nfq_set_queue_flags(queue_, NFQA_CFG_F_FAIL_OPEN, options.failOpen ? NFQA_CFG_F_FAIL_OPEN : 0);
    const int descriptor = nfq_fd(handle_);
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    const int on = 1;
    // An overflow is the kernel's to handle (by the queue's fail-open flag); the reader only needs the next packet.
    ::setsockopt(descriptor, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on));
    return true;
}

bool PacketQueue::receive() {
    if (!handle_) return false;
    const int descriptor = nfq_fd(handle_);
    // Under load the next packet is already there: poll only when the queue is empty, which saves a system
    // call per packet. A reader that is asked to stop checks its own flag between receives.
    ssize_t received = ::recv(descriptor, buffer_.get(), kReceiveBufferBytes, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd descriptors[2] = {{descriptor, POLLIN, 0}, {wakeDescriptor_, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) return errno == EINTR;
        if (descriptors[1].revents != 0) return false;
        if ((descriptors[0].revents & POLLIN) == 0) return true;
        received = ::recv(descriptor, buffer_.get(), kReceiveBufferBytes, MSG_DONTWAIT);
    }
    if (received > 0) nfq_handle_packet(handle_, reinterpret_cast<char*>(buffer_.get()), static_cast<int>(received));
    return true;
}

int PacketQueue::onPacket(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* self) {
    auto* packetQueue = static_cast<PacketQueue*>(self);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (!header) return 0;
    const std::uint32_t id = ntohl(header->packet_id);
    unsigned char* payload = nullptr;
    const int length = nfq_get_payload(data, &payload);
    if (length < 0 || !payload) return nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr);
    const Verdict verdict = packetQueue->handler_(payload, static_cast<std::size_t>(length));
    switch (verdict) {
        case Verdict::Drop:
            return nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
        case Verdict::AcceptModified: {
            const std::uint32_t modifiedVerdict = packetQueue->repeatModified_ ? NF_REPEAT : NF_ACCEPT;
            if (packetQueue->modifiedMark_ != 0) {
                return nfq_set_verdict2(queue, id, modifiedVerdict, packetQueue->modifiedMark_,
                                        static_cast<std::uint32_t>(length), payload);
            }
            return nfq_set_verdict(queue, id, modifiedVerdict, static_cast<std::uint32_t>(length), payload);
        }
        case Verdict::Accept:
            break;
    }
    return nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr);
}

void PacketQueue::shutdown() {
    if (wakeDescriptor_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor_, &one, sizeof(one));
}

void PacketQueue::close() {
    if (queue_) nfq_destroy_queue(queue_);
    queue_ = nullptr;
    if (handle_) nfq_close(handle_);
    handle_ = nullptr;
    if (wakeDescriptor_ >= 0) ::close(wakeDescriptor_);
    wakeDescriptor_ = -1;
}

}  // namespace Os
