#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace QuillmereTest {

// A network namespace of the calling thread's own while it lives, left again when it goes out of scope: a helper the
// test starts from this thread (the service manager's direct start, an installer) clears what an earlier helper left
// in the firewall, reserves ports and routes in it, never in the machine's. Needs root.
class PrivateNetwork {
public:
    PrivateNetwork() : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (original_ < 0) {
            error_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
        } else if (::unshare(CLONE_NEWNET) != 0) {
            error_ = std::string("unshare: ") + std::strerror(errno);
        } else {
            entered_ = true;
        }
    }
    ~PrivateNetwork() {
        if (entered_) ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool entered() const { return entered_; }
    const std::string& error() const { return error_; }
    // True when the process runs in another network namespace than the one this thread had before.
    bool keepsOutside(pid_t process) const {
        struct stat theirs {};
        struct stat before {};
        return ::stat(("/proc/" + std::to_string(process) + "/ns/net").c_str(), &theirs) == 0 &&
               ::fstat(original_, &before) == 0 && theirs.st_ino != before.st_ino;
    }

private:
    int original_;
    bool entered_ = false;
    std::string error_;
};

}  // namespace QuillmereTest
