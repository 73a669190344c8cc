#pragma once

// A narrow zip reader for update packages: one disk, no comments, no zip64, no extra fields, no encryption,
// stored or deflate entries. Everything else is refused with a short reason that follows the package's name
// ("it ..."). Every operation returns an empty text on success.

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

class QFile;
class QIODevice;

namespace UpdatePackageVerifier::detail {

struct Entry {
    QString name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint32_t localHeaderOffset = 0;
    // 0 until the local header has been checked.
    std::int64_t dataOffset = 0;
};

// Receives consecutive chunks of unpacked data; a non-empty result stops the read and becomes its result.
using EntrySink = std::function<QString(const char* data, std::int64_t size)>;

QString readCentralDirectory(QIODevice& archive, std::vector<Entry>& entries);
QString readEntryData(QIODevice& archive, const Entry& entry, const EntrySink& sink);
// The target must not exist yet: two entries that resolve to one path cannot both be written. inspect (may be
// empty) sees each chunk before it is written, and stops the unpacking with a non-empty result.
QString unpackFile(QFile& archive, const Entry& entry, const QString& targetPath, const EntrySink& inspect = {});
QString checkEntryName(const QString& name, bool allowTrailingSlash);

}  // namespace UpdatePackageVerifier::detail
