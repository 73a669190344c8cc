/*
 * Polls the caller's descriptors together with an eventfd of its own. wakeUp adds to the eventfd's
 * counter, which makes a running or later wait return, and that wait takes the counter back to
 * zero.
 */
#include "Os/ReadinessWaiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace Os {

ReadinessWaiter::ReadinessWaiter() : wakeDescriptor_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeDescriptor_ < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::generic_category().message(errno));
}

ReadinessWaiter::~ReadinessWaiter() { ::close(wakeDescriptor_); }

ReadinessWaiter::WaitResult ReadinessWaiter::wait(const std::vector<int>& descriptors,
                                                  std::optional<std::chrono::milliseconds> timeout) {
    WaitResult result;
    std::vector<pollfd> entries;
    entries.reserve(descriptors.size() + 1);
    // The eventfd holds entry 0, so the caller's descriptor i is entry i + 1 below.
    entries.push_back({wakeDescriptor_, POLLIN, 0});
    for (int descriptor : descriptors) entries.push_back({descriptor, POLLIN, 0});
    // A negative limit becomes 0 and returns at once, as poll would take it for no limit. The
    // upper bound, about 11.5 days, keeps the value within an int.
    const int timeoutMs =
        timeout ? static_cast<int>(std::clamp<long long>(timeout->count(), 0, 1000LL * 1000 * 1000)) : -1;
    int ready;
    do {
        ready = ::poll(entries.data(), entries.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // Sized before the error check, so that a failed wait also gives one entry per descriptor.
    result.readable.assign(descriptors.size(), false);
    if (ready < 0) {
        result.ok = false;
        result.error = std::string("poll: ") + std::generic_category().message(errno);
        return result;
    }
    if (entries[0].revents & POLLIN) {
        // One read clears the whole counter: three wakeUp calls before it end one wait, not three.
        // Left unread, it would make the next poll return at once.
        std::uint64_t count = 0;
        (void)::read(wakeDescriptor_, &count, sizeof(count));
        result.wokenUp = true;
    }
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        // poll reports hang-ups and errors unasked. They count as readable so that the caller's
        // read meets them.
        result.readable[i] = (entries[i + 1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return result;
}

void ReadinessWaiter::wakeUp() {
    const std::uint64_t one = 1;
    (void)::write(wakeDescriptor_, &one, sizeof(one));
}

}  // namespace Os
