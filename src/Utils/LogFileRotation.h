#pragma once

#include <cstdint>
#include <string>

// File naming, size limit and retention shared by the program's and the helper's loggers, so that
// both kinds of file follow one rule and sit side by side in one directory.
class LogFileRotation {
public:
    // A file rotates once it has grown past this size; a file of exactly this size does not.
    static constexpr std::uint64_t kRotateAboveBytes = 10485760;
    // Older files of one process type kept at a rotation, the one just closed included.
    static constexpr int kRetainedFileCount = 29;

    static bool needsRotation(std::uint64_t fileSizeBytes) { return fileSizeBytes > kRotateAboveBytes; }

    // "quillmere_<processType>_<fileTime>_<processId>_<sequence>.log"
    static std::string fileName(const std::string& processType, const std::string& fileTime, long long processId,
                                int sequence);

    // Deletes the oldest "quillmere_<processType>_*.log" files of the directory (by modification time) until
    // kRetainedFileCount remain. Files of other process types and other names are never touched; failed
    // deletions are ignored.
    static void removeOldLogFiles(const std::string& directory, const std::string& processType);
};
