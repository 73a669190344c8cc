#pragma once

// Writes zip archives byte by byte for the package tests, with knobs for the faults a reader must refuse.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

// 2 GiB: the first size that a signed 32-bit field cannot hold.
inline constexpr std::uint32_t kTwoGiB = 2147483648U;

struct ZipEntry {
    QString name;
    QByteArray data;
    bool deflate = true;
    std::uint16_t flags = 0;
    // What the headers list instead of the true values (both headers, unless the local ones are set apart).
    std::optional<std::uint32_t> listedCrc;
    std::optional<std::uint32_t> listedCompressedSize;
    std::optional<std::uint32_t> listedUncompressedSize;
    bool zeroLocalCrcAndSizes = false;
    QByteArray centralExtra;
    // Made on Unix with this file mode (type and permissions) in the central header; unset: made on MS-DOS.
    std::optional<std::uint32_t> unixMode;
};

struct BuiltZip {
    QByteArray bytes;
    std::vector<qint64> localHeaderOffsets;
    std::vector<qint64> dataOffsets;
    qint64 centralDirectoryOffset = 0;
    qint64 endRecordOffset = 0;

    void put16(qint64 at, std::uint16_t value);
    void put32(qint64 at, std::uint32_t value);
};

QByteArray rawDeflate(const QByteArray& data);
std::uint32_t crcOf(const QByteArray& data);
BuiltZip buildZip(const std::vector<ZipEntry>& entries);
