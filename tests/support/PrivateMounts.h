#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace QuillmereTest {

// A mount namespace of the calling thread's own for the mounts a test makes, left again when it goes out of scope:
// nothing mounted in it is seen elsewhere, and all of it ends with it. Needs root.
class PrivateMounts {
public:
    PrivateMounts() : original_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
        if (original_ < 0) {
            error_ = std::string("open /proc/thread-self/ns/mnt: ") + std::strerror(errno);
        } else if (::unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("unshare: ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("make / private: ") + std::strerror(errno);
            ::setns(original_, CLONE_NEWNS);
        } else {
            entered_ = true;
        }
    }
    ~PrivateMounts() {
        if (entered_) ::setns(original_, CLONE_NEWNS);
        if (original_ >= 0) ::close(original_);
    }
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;

    bool entered() const { return entered_; }
    const std::string& error() const { return error_; }

private:
    int original_;
    bool entered_ = false;
    std::string error_;
};

}  // namespace QuillmereTest
