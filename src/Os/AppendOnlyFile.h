#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace Os {

// A file written only at its end, such as a log file. Opening never follows a symbolic link in the last
// component, so a link planted under the name cannot send root's lines into another file.
class AppendOnlyFile {
public:
    AppendOnlyFile() = default;
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;
    ~AppendOnlyFile();

    // Creates the file with mode when missing; closes a file opened before.
    bool open(const std::string& path, mode_t mode);
    bool isOpen() const { return descriptor_ >= 0; }
    // True when every byte was written.
    bool append(std::string_view text);
    void close();

private:
    int descriptor_ = -1;
};

}  // namespace Os
