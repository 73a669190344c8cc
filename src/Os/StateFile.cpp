/*
 * Keeps a small key-value map in a text file. A change takes the lock, reads the whole file again,
 * alters one entry and writes everything back, so the lock has to span both the reading and the
 * writing. Reading takes no lock and relies on the file being replaced as a whole.
 */
#include "Os/StateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "Os/AtomicFile.h"

namespace Os {
namespace {

constexpr mode_t kStateFileMode = 0644;
constexpr mode_t kLockFileMode = 0600;
constexpr std::chrono::milliseconds kLockRetryInterval{10};

// A file that cannot be opened gives an empty map, the same as an empty file.
std::map<std::string, std::string> parse(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // Only the first "=" separates: "a=b=c" is key "a" with value "b=c". Lines without a key
        // are skipped and so disappear at the next rewrite; of duplicate keys the last one wins.
        const auto separator = line.find('=');
        if (separator == std::string::npos || separator == 0) continue;
        values[line.substr(0, separator)] = line.substr(separator + 1);
    }
    return values;
}

std::string systemError(const std::string& what) { return what + ": " + std::generic_category().message(errno); }

// Holds the lock for the lifetime of the object; closing the descriptor releases it. After a
// failed construction held() is false and errno tells why.
class ExclusiveLock {
public:
    ExclusiveLock(const std::string& lockPath, std::chrono::milliseconds waitLimit)
        : descriptor_(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode)) {
        if (descriptor_ < 0) return;
        // A lock file left by an older version may still be open to all.
        if (::fchmod(descriptor_, kLockFileMode) != 0 || !lockWithin(waitLimit)) {
            // close may change errno, which the caller turns into its error text.
            const int error = errno;
            ::close(descriptor_);
            descriptor_ = -1;
            errno = error;
        }
    }
    ~ExclusiveLock() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    bool held() const { return descriptor_ >= 0; }

private:
    bool lockWithin(std::chrono::milliseconds waitLimit) {
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return false;
            // Checked after an attempt, so even a limit of 0 tries the lock once.
            if (std::chrono::steady_clock::now() >= deadline) {
                errno = ETIMEDOUT;
                return false;
            }
            std::this_thread::sleep_for(kLockRetryInterval);
        }
        return true;
    }

    int descriptor_;
};

}  // namespace

StateFile::StateFile(std::string path, std::chrono::milliseconds lockWaitLimit)
    : path_(std::move(path)), lockWaitLimit_(lockWaitLimit) {}

std::optional<std::string> StateFile::read(const std::string& key) const {
    auto values = parse(path_);
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

bool StateFile::write(const std::string& key, const std::string& value, std::string& error) const {
    // A line break would be read back as the start of another entry.
    if (value.find_first_of("\r\n") != std::string::npos) {
        error = "a state value cannot hold a line break";
        return false;
    }
    return update(key, value, error);
}

bool StateFile::remove(const std::string& key, std::string& error) const { return update(key, std::nullopt, error); }

bool StateFile::update(const std::string& key, const std::optional<std::string>& value, std::string& error) const {
    if (key.empty() || key.find_first_of("=\r\n") != std::string::npos) {
        error = "invalid state key \"" + key + "\"";
        return false;
    }
    // The lock is on a file of its own because the data file is replaced on each change: a lock on
    // the old file would not hold off a process that opens the new one.
    ExclusiveLock lock(path_ + ".lock", lockWaitLimit_);
    if (!lock.held()) {
        error = systemError("cannot lock " + path_);
        return false;
    }
    auto values = parse(path_);
    if (value) {
        values[key] = *value;
    } else if (values.erase(key) == 0) {
        // Nothing changed, so the file is not rewritten.
        return true;
    }
    std::ostringstream content;
    for (const auto& [name, text] : values) content << name << '=' << text << '\n';

    return AtomicFile::write(path_, content.str(), kStateFileMode, error);
}

}  // namespace Os
