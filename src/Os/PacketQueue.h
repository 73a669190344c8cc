#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct nfq_handle;
struct nfq_q_handle;
struct nlmsghdr;

namespace Os {

// One netfilter packet queue (NFQUEUE) read through libnetfilter_queue: packets that iptables rules send to
// the queue number are handed to a handler, which may rewrite them in place, and go back to the kernel with
// its verdict. Packets are read several to a system call, and their verdicts go back together.
class PacketQueue {
public:
    enum class Verdict { Accept, AcceptModified, Drop };
    struct Options {
        // When the queue overflows the kernel lets packets through, instead of dropping them.
        bool failOpen = true;
        // Set as the packet mark of every packet that goes back rewritten (AcceptModified); 0 leaves marks alone.
        std::uint32_t modifiedMark = 0;
        // A rewritten packet goes through the hook it was queued at once more (NF_REPEAT), so that the rules
        // there see it as it now is; they must not queue it again.
        bool repeatModified = false;
    };
    // The packet (IPv4 header first) in a buffer the handler may change; length is what was copied.
    using Handler = std::function<Verdict(std::uint8_t* packet, std::size_t length)>;

    PacketQueue();
    ~PacketQueue();
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // Binds the queue number, copying up to copyBytes of each packet; false with errno in error.
    bool open(std::uint16_t queueNumber, std::uint32_t copyBytes, Handler handler, int& error, const Options& options);
    bool open(std::uint16_t queueNumber, std::uint32_t copyBytes, Handler handler, int& error) {
        return open(queueNumber, copyBytes, std::move(handler), error, Options{});
    }
    enum class Receipt { Batch, Stopped, Failed };
    // Hands the waiting packets to the handler, waiting for some when there are none: Batch after a batch (also
    // an empty one), Stopped when it would wait after shutdown() or the queue is closed, Failed with errno in
    // error when the socket could not be waited on or read, which may pass. Callers that stop check a flag of
    // their own between calls.
    Receipt receive(int& error);
    // Wakes a blocked receive() for good; safe from any thread.
    void shutdown();
    void close();
    bool isOpen() const { return queue_ != nullptr; }

private:
    static int onMessage(const nlmsghdr* message, void* self);
    void prepareBuffers(std::uint32_t copyBytes);
    // Queues a verdict for the next send; packet is the rewritten packet or null.
    void addVerdict(std::uint32_t id, std::uint32_t verdict, std::uint32_t mark, const std::uint8_t* packet,
                    std::size_t length);
    void sendVerdicts();

    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    std::uint16_t queueNumber_ = 0;
    Handler handler_;
    std::uint32_t modifiedMark_ = 0;
    bool repeatModified_ = false;
    int wakeDescriptor_ = -1;
    std::size_t messageBytes_ = 0;
    std::unique_ptr<std::uint8_t[]> receiveBuffer_;
    std::vector<iovec> vectors_;
    std::vector<mmsghdr> messages_;
    std::size_t verdictCapacity_ = 0;
    std::unique_ptr<std::uint8_t[]> verdictBuffer_;
    std::size_t verdictBytes_ = 0;
    bool lastBatchFull_ = false;
};

}  // namespace Os
