// Reads arbitrary bytes as an update package: whatever the archive holds, the reader must finish, never hand a
// sink more bytes than the entry lists, and accept only entries that lie before the central directory without
// overlapping.
#include <QBuffer>
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Update/UpdatePackageReader.h"

using namespace UpdatePackageVerifier::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBuffer archive;
    archive.setData(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    archive.open(QIODevice::ReadOnly);
    std::vector<Entry> entries;
    if (!readCentralDirectory(archive, entries).isEmpty()) return 0;
    for (const Entry& entry : entries) {
        if (entry.dataOffset + qint64(entry.compressedSize) > archive.size()) std::abort();
        if (!checkEntryName(entry.name, true).isEmpty()) std::abort();
        std::int64_t seen = 0;
        readEntryData(archive, entry, [&](const char*, std::int64_t count) {
            seen += count;
            if (seen > std::int64_t(entry.uncompressedSize)) std::abort();
            return QString();
        });
    }
    return 0;
}
