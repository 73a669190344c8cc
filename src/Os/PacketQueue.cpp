#include "Os/PacketQueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace Os {
namespace {

// Besides the copied bytes a packet's message carries a few hundred bytes of attributes.
constexpr std::size_t kMessageOverheadBytes = 4096;
// Messages read with one system call, and their verdicts sent back with one more.
constexpr unsigned kBatchMessages = 16;
constexpr std::size_t kVerdictOverheadBytes = 128;
constexpr int kSocketBufferBytes = 8 * 1024 * 1024;
constexpr std::uint32_t kQueueMaxLength = 4096;

}  // namespace

PacketQueue::PacketQueue() = default;

PacketQueue::~PacketQueue() { close(); }

bool PacketQueue::open(std::uint16_t queueNumber, std::uint32_t copyBytes, Handler handler, int& error,
                       const Options& options) {
    close();
    handler_ = std::move(handler);
    queueNumber_ = queueNumber;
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
    // Packets are read and answered below, not through libnetfilter_queue's callback: its own reads, while it
    // configures the queue and before any rule sends a packet there, meet none.
    queue_ = nfq_create_queue(
        handle_, queueNumber, [](nfq_q_handle*, nfgenmsg*, nfq_data*, void*) { return 0; }, nullptr);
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
    prepareBuffers(copyBytes);
    // A batch's verdicts, each with its whole packet, go to the kernel in one message.
    const int sendBytes = static_cast<int>(verdictCapacity_ * 2);
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUFFORCE, &sendBytes, sizeof(sendBytes));
    return true;
}

void PacketQueue::prepareBuffers(std::uint32_t copyBytes) {
    messageBytes_ = std::min<std::size_t>(copyBytes, 65535) + kMessageOverheadBytes;
    // Pages of the receive buffers that no packet reaches are never touched.
    receiveBuffer_.reset(new std::uint8_t[messageBytes_ * kBatchMessages]);
    vectors_.assign(kBatchMessages, {});
    messages_.assign(kBatchMessages, {});
    for (unsigned i = 0; i < kBatchMessages; ++i) {
        vectors_[i] = {receiveBuffer_.get() + i * messageBytes_, messageBytes_};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
    verdictCapacity_ = messageBytes_ * 2;
    verdictBuffer_.reset(new std::uint8_t[verdictCapacity_]);
    verdictBytes_ = 0;
    lastBatchFull_ = false;
}

PacketQueue::Receipt PacketQueue::receive(int& error) {
    if (!handle_) return Receipt::Stopped;
    const int descriptor = nfq_fd(handle_);
    // After a full batch more packets are likely waiting: read on without a poll. After a short one the queue
    // was empty, and a read would only say so: poll first. Either way a system call per batch is saved. A reader
    // that is asked to stop checks its own flag between receives.
    bool wait = !lastBatchFull_;
    int received = 0;
    if (!wait) {
        received = ::recvmmsg(descriptor, messages_.data(), kBatchMessages, MSG_DONTWAIT, nullptr);
        wait = received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    if (wait) {
        pollfd descriptors[2] = {{descriptor, POLLIN, 0}, {wakeDescriptor_, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) return Receipt::Batch;
            error = errno;
            return Receipt::Failed;
        }
        if (descriptors[1].revents != 0) return Receipt::Stopped;
        if ((descriptors[0].revents & POLLIN) == 0) {
            if ((descriptors[0].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return Receipt::Batch;
            // Reading the error clears it; left as it is, the next poll would return at once.
            int pending = 0;
            socklen_t length = sizeof(pending);
            ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length);
            error = pending != 0 ? pending : EIO;
            return Receipt::Failed;
        }
        received = ::recvmmsg(descriptor, messages_.data(), kBatchMessages, MSG_DONTWAIT, nullptr);
    }
    if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        error = errno;
        lastBatchFull_ = false;
        return Receipt::Failed;
    }
    lastBatchFull_ = received == static_cast<int>(kBatchMessages);
    for (int i = 0; i < received; ++i) {
        // Error answers to earlier verdicts come in here too; there is nothing to do about them.
        mnl_cb_run(vectors_[i].iov_base, messages_[i].msg_len, 0, 0, &PacketQueue::onMessage, this);
    }
    sendVerdicts();
    return Receipt::Batch;
}

int PacketQueue::onMessage(const nlmsghdr* message, void* self) {
    auto* queue = static_cast<PacketQueue*>(self);
    nlattr* attributes[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) return MNL_CB_OK;
    const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
    const std::uint32_t id = ntohl(header->packet_id);
    if (!attributes[NFQA_PAYLOAD]) {
        queue->addVerdict(id, NF_ACCEPT, 0, nullptr, 0);
        return MNL_CB_OK;
    }
    // The payload lies in the queue's own receive buffer: the handler rewrites it there.
    auto* payload = static_cast<std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD]));
    const std::size_t length = mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD]);
    switch (queue->handler_(payload, length)) {
        case Verdict::Drop:
            queue->addVerdict(id, NF_DROP, 0, nullptr, 0);
            break;
        case Verdict::AcceptModified:
            queue->addVerdict(id, queue->repeatModified_ ? NF_REPEAT : NF_ACCEPT, queue->modifiedMark_, payload,
                              length);
            break;
        case Verdict::Accept:
            queue->addVerdict(id, NF_ACCEPT, 0, nullptr, 0);
            break;
    }
    return MNL_CB_OK;
}

void PacketQueue::addVerdict(std::uint32_t id, std::uint32_t verdict, std::uint32_t mark, const std::uint8_t* packet,
                             std::size_t length) {
    if (verdictBytes_ + length + kVerdictOverheadBytes > verdictCapacity_) sendVerdicts();
    auto* message =
        nfq_nlmsg_put(reinterpret_cast<char*>(verdictBuffer_.get() + verdictBytes_), NFQNL_MSG_VERDICT, queueNumber_);
    nfq_nlmsg_verdict_put(message, static_cast<int>(id), static_cast<int>(verdict));
    if (mark != 0) nfq_nlmsg_verdict_put_mark(message, mark);
    if (packet) nfq_nlmsg_verdict_put_pkt(message, packet, static_cast<std::uint32_t>(length));
    verdictBytes_ += MNL_ALIGN(message->nlmsg_len);
}

void PacketQueue::sendVerdicts() {
    if (verdictBytes_ == 0) return;
    ::send(nfq_fd(handle_), verdictBuffer_.get(), verdictBytes_, 0);
    verdictBytes_ = 0;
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
