/*
 * Builds a zip archive in memory. Each entry's local header and data go straight into the output
 * while its central directory record gathers in a second buffer, which is appended after the last
 * entry and closed by the end record. The positions noted on the way let a caller overwrite header
 * fields of the finished bytes through the put methods.
 */
#include "ZipBuilder.h"

#include <zlib.h>

namespace {

// Low byte first, as zip stores its numbers: 0x0314 becomes the bytes 14 03.
void append16(QByteArray& out, std::uint16_t value) { out.append(char(value & 0xff)).append(char(value >> 8)); }

void append32(QByteArray& out, std::uint32_t value) {
    append16(out, std::uint16_t(value & 0xffff));
    append16(out, std::uint16_t(value >> 16));
}

}  // namespace

// Overwrites in place, so the archive keeps its length and the noted offsets stay valid. Both
// bytes must already exist.
void BuiltZip::put16(qint64 at, std::uint16_t value) {
    bytes[at] = char(value & 0xff);
    bytes[at + 1] = char(value >> 8);
}

void BuiltZip::put32(qint64 at, std::uint32_t value) {
    put16(at, std::uint16_t(value & 0xffff));
    put16(at + 2, std::uint16_t(value >> 16));
}

QByteArray rawDeflate(const QByteArray& data) {
    z_stream stream{};
    // Negative window bits give a bare deflate stream without zlib's header and checksum, the form
    // a zip entry holds.
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so the single Z_FINISH call below can complete; the surplus is cut
    // off afterwards.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

std::uint32_t crcOf(const QByteArray& data) {
    return std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

BuiltZip buildZip(const std::vector<ZipEntry>& entries) {
    BuiltZip zip;
    QByteArray central;
    for (const ZipEntry& entry : entries) {
        const QByteArray stored = entry.deflate ? rawDeflate(entry.data) : entry.data;
        const QByteArray name = entry.name.toLatin1();
        // The checksum covers the uncompressed data. Listed values change only what the headers
        // say, never the bytes stored.
        const std::uint32_t crc = entry.listedCrc.value_or(crcOf(entry.data));
        const std::uint32_t compressedSize = entry.listedCompressedSize.value_or(std::uint32_t(stored.size()));
        const std::uint32_t uncompressedSize = entry.listedUncompressedSize.value_or(std::uint32_t(entry.data.size()));
        const std::uint16_t method = entry.deflate ? 8 : 0;

        zip.localHeaderOffsets.push_back(zip.bytes.size());
        append32(zip.bytes, 0x04034b50);
        append16(zip.bytes, 20);
        append16(zip.bytes, entry.flags);
        append16(zip.bytes, method);
        append32(zip.bytes, 0);
        // Only the local header is zeroed; the central record below still gets the values, and the
        // flags stay as the entry gives them.
        append32(zip.bytes, entry.zeroLocalCrcAndSizes ? 0 : crc);
        append32(zip.bytes, entry.zeroLocalCrcAndSizes ? 0 : compressedSize);
        append32(zip.bytes, entry.zeroLocalCrcAndSizes ? 0 : uncompressedSize);
        append16(zip.bytes, std::uint16_t(name.size()));
        append16(zip.bytes, 0);
        zip.bytes.append(name);
        zip.dataOffsets.push_back(zip.bytes.size());
        zip.bytes.append(stored);

        append32(central, 0x02014b50);
        // The high byte 3 marks Unix as the maker, the low byte 20 means zip version 2.0.
        append16(central, entry.unixMode ? std::uint16_t(0x0314) : std::uint16_t(20));
        append16(central, 20);
        append16(central, entry.flags);
        append16(central, method);
        append32(central, 0);
        append32(central, crc);
        append32(central, compressedSize);
        append32(central, uncompressedSize);
        append16(central, std::uint16_t(name.size()));
        append16(central, std::uint16_t(entry.centralExtra.size()));
        append16(central, 0);
        append16(central, 0);
        append16(central, 0);
        // The mode fills the upper 16 bits: 0100755 (0x81ED) is written as 0x81ED0000.
        append32(central, entry.unixMode ? *entry.unixMode << 16 : 0);
        append32(central, std::uint32_t(zip.localHeaderOffsets.back()));
        central.append(name).append(entry.centralExtra);
    }
    // With no entries this is 0 and the archive is just the 22-byte end record.
    zip.centralDirectoryOffset = zip.bytes.size();
    zip.bytes.append(central);
    zip.endRecordOffset = zip.bytes.size();
    append32(zip.bytes, 0x06054b50);
    append16(zip.bytes, 0);
    append16(zip.bytes, 0);
    append16(zip.bytes, std::uint16_t(entries.size()));
    append16(zip.bytes, std::uint16_t(entries.size()));
    append32(zip.bytes, std::uint32_t(central.size()));
    append32(zip.bytes, std::uint32_t(zip.centralDirectoryOffset));
    append16(zip.bytes, 0);
    return zip;
}
