#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace Os {

// Machine-wide values kept by the two programs: one "key=value" line per value in a file of the helper's
// state directory. Every change rewrites the file atomically (temporary file, fsync, rename) under an
// exclusive lock, so readers never see half a file and concurrent writers lose no value. The lock file
// is root's alone (0600) and the lock is waited for only up to a limit: a process that holds it too long
// makes a change fail, never wait forever.
class StateFile {
public:
    static constexpr std::chrono::milliseconds kDefaultLockWaitLimit{1000};

    explicit StateFile(std::string path, std::chrono::milliseconds lockWaitLimit = kDefaultLockWaitLimit);

    const std::string& path() const { return path_; }
    // Absent when the file or the key does not exist.
    std::optional<std::string> read(const std::string& key) const;
    // Keys hold no "=" and no line break; values no line break. The file is created with mode 0644.
    bool write(const std::string& key, const std::string& value, std::string& error) const;
    // Removing a key that is not there succeeds.
    bool remove(const std::string& key, std::string& error) const;

private:
    bool update(const std::string& key, const std::optional<std::string>& value, std::string& error) const;

    std::string path_;
    std::chrono::milliseconds lockWaitLimit_;
};

}  // namespace Os
