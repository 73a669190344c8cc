#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

namespace Os {

// A path opened one component at a time without following any link or magic link (/proc/PID/root), each component
// judged by fstat of the descriptor opened for it. What was judged is what the descriptor reads: nobody can swap a
// folder, a link or a mount namespace in between.
class OpenedPath {
public:
    // path must be absolute. Fails for a link on the way, "..", or a component that cannot be opened.
    static std::optional<OpenedPath> open(const std::string& path, std::string& error);

    OpenedPath(OpenedPath&& other) noexcept;
    OpenedPath& operator=(OpenedPath&& other) noexcept;
    OpenedPath(const OpenedPath&) = delete;
    OpenedPath& operator=(const OpenedPath&) = delete;
    ~OpenedPath();

    // Whether only root can change it: it and every folder on the way are owned by root and writable by nobody
    // else, save a root-owned sticky folder on the way (nobody else can rename or remove a root-owned entry in it).
    bool rootOnly() const { return whyNotRootOnly_.empty(); }
    // Which component made it not root's alone, and why; empty when it is.
    const std::string& whyNotRootOnly() const { return whyNotRootOnly_; }
    const std::string& path() const { return path_; }
    // fstat of what was opened; false with errno set when it fails.
    bool status(struct stat& status) const;

    // An entry of this folder (one name, no slash), opened and judged the same way.
    std::optional<OpenedPath> child(const std::string& name, std::string& error) const;
    // Whether this folder has an entry of that name, link or not.
    bool has(const std::string& name) const;
    // Reads a regular file of this folder whole, never more than maxBytes. Absent with error empty when there is no
    // such entry.
    std::optional<std::string> readFile(const std::string& name, std::size_t maxBytes, std::string& error) const;

private:
    OpenedPath(int descriptor, std::string path, std::string whyNotRootOnly, std::string whyNotOnTheWay);
    // Opens name at this folder; flags are those of open(2). -1 with errno set on failure.
    int openEntry(const std::string& name, int flags) const;

    int descriptor_;
    std::string path_;
    std::string whyNotRootOnly_;
    // The same for what is opened below it: a root-owned sticky folder is fine on the way, not at the end.
    std::string whyNotOnTheWay_;
};

}  // namespace Os
