#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Os {

// The resolver configuration file of the C library (resolv.conf): captured as it is, replaced, and put
// back as captured (content and mode, or the symbolic link, or its absence); a restored file's mode never
// goes beyond 0644.
class ResolverConfigFile {
public:
    static constexpr const char* kDefaultPath = "/etc/resolv.conf";

    struct Snapshot {
        enum class Kind { Absent, Regular, SymbolicLink };
        Kind kind = Kind::Absent;
        std::string content;     // Regular
        mode_t mode = 0644;      // Regular
        std::string linkTarget;  // SymbolicLink
    };

    static std::optional<Snapshot> capture(const std::string& path, std::string& error);
    // The current content; absent when the file cannot be read (or does not exist).
    static std::optional<std::string> read(const std::string& path);
    // Replaces the file (or a symbolic link in its place) with a regular file holding content.
    static bool replace(const std::string& path, const std::string& content, std::string& error);
    static bool restore(const std::string& path, const Snapshot& snapshot, std::string& error);
};

}  // namespace Os
