/*
 * Builds log file names and prunes a directory by the same naming pattern. The two functions share
 * the "quillmere_<processType>_" start and the ".log" end by spelling them out separately, so a
 * change to one must be made in the other or old files stop matching.
 */
#include "Utils/LogFileRotation.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

std::string LogFileRotation::fileName(const std::string& processType, const std::string& fileTime, long long processId,
                                      int sequence) {
    return "quillmere_" + processType + "_" + fileTime + "_" + std::to_string(processId) + "_" +
           std::to_string(sequence) + ".log";
}

void LogFileRotation::removeOldLogFiles(const std::string& directory, const std::string& processType) {
    const std::string prefix = "quillmere_" + processType + "_";
    constexpr std::string_view kSuffix = ".log";

    struct Entry {
        fs::path path;
        fs::file_time_type modified;
    };
    std::vector<Entry> entries;
    std::error_code error;
    // A directory that is missing or fails midway ends the loop without throwing; whatever was
    // collected by then is still pruned.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
            continue;
        }
        std::error_code statusError;
        if (!it->is_regular_file(statusError)) continue;
        const auto modified = it->last_write_time(statusError);
        if (statusError) continue;
        entries.push_back({it->path(), modified});
    }

    std::sort(entries.begin(), entries.end(),
              [](const Entry& left, const Entry& right) { return left.modified > right.modified; });
    // Newest first, so the back is the oldest: of 31 files the last two go. The entry is popped
    // even when its deletion fails, which keeps the loop finite.
    while (entries.size() > static_cast<std::size_t>(kRetainedFileCount)) {
        std::error_code removeError;
        fs::remove(entries.back().path, removeError);
        entries.pop_back();
    }
}
