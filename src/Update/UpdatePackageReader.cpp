/*
 * Reads a zip archive strictly and unpacks its entries; an empty string means success, any other
 * is the reason for refusal. readCentralDirectory comes first: it checks the end record, the
 * central directory and the local headers, and works out where the data of each entry starts.
 * readEntryData then streams one entry, stored or deflated, through CheckedOutput, which holds
 * size and CRC-32 against the listing while passing chunks to the sink. unpackFile takes the same
 * path with a new file on disk as the sink. The archive's read position is shared between these
 * steps, so each seeks before it reads.
 */
#include "Update/UpdatePackageReader.h"

#include <zlib.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSet>
#include <algorithm>

namespace UpdatePackageVerifier::detail {
namespace {

constexpr qint64 kEndRecordBytes = 22;
constexpr qint64 kZip64LocatorBytes = 20;
constexpr qint64 kCentralHeaderBytes = 46;
constexpr qint64 kLocalHeaderBytes = 30;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr int kMaxEntries = 50000;
constexpr int kMaxNameCharacters = 1024;
// Bits 1 and 2 (deflate level), 3 (data descriptor) and 11 (UTF-8 names) are the only ones a package may set.
constexpr std::uint16_t kRefusedFlagBits = 0xF7F1;
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint64_t kMaxTotalUnpackedBytes = 4294967296ULL;
// 256 KiB for each buffer, so the memory needed to unpack an entry does not grow with its size.
constexpr qint64 kChunkBytes = 0x40000;
// "Version made by" names the system whose file attributes the entry carries; on Unix, the mode's file type.
constexpr std::uint8_t kMadeOnUnix = 3;
constexpr std::uint32_t kUnixFileTypeMask = 0170000;
constexpr std::uint32_t kUnixRegularFile = 0100000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixSymbolicLink = 0120000;

std::uint16_t read16(const char* at) {
    // Zip numbers are little-endian on every machine, so they are put together byte by byte: 34 12
    // gives 0x1234. Unsigned bytes keep 0x80 and above from being sign-extended.
    const auto* bytes = reinterpret_cast<const unsigned char*>(at);
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t read32(const char* at) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(at);
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

bool readExactly(QIODevice& archive, qint64 offset, char* into, qint64 count) {
    return archive.seek(offset) && archive.read(into, count) == count;
}

struct EndRecord {
    std::uint32_t entryCount = 0;
    qint64 directorySize = 0;
    qint64 directoryOffset = 0;
};

// Looks for the end record only in the last 22 bytes, where it stands when there is no archive
// comment; nothing searches backwards for it. The record is filled in only on success.
QString readEndRecord(QIODevice& archive, EndRecord& record) {
    const qint64 size = archive.size();
    if (size < kEndRecordBytes) return QStringLiteral("it is not a zip archive");
    char end[kEndRecordBytes];
    if (!readExactly(archive, size - kEndRecordBytes, end, kEndRecordBytes) || read32(end) != kEndRecordSignature) {
        return QStringLiteral("it does not end with a zip end record (or it has an archive comment)");
    }
    const std::uint16_t thisDisk = read16(end + 4);
    const std::uint16_t directoryDisk = read16(end + 6);
    const std::uint16_t entriesOnDisk = read16(end + 8);
    const std::uint16_t totalEntries = read16(end + 10);
    const std::uint32_t directorySize = read32(end + 12);
    const std::uint32_t directoryOffset = read32(end + 16);
    if (read16(end + 20) != 0) return QStringLiteral("it has an archive comment");
    if (thisDisk != 0 || directoryDisk != 0 || entriesOnDisk != totalEntries) {
        return QStringLiteral("it is split over several disks");
    }
    // Zip64 fills a field that is too small for its value with ones and keeps the real value
    // elsewhere, so these numbers could not be used as they stand.
    if (totalEntries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        return QStringLiteral("it is a zip64 archive");
    }
    if (totalEntries == 0 || totalEntries > kMaxEntries) return QStringLiteral("it has %1 entries").arg(totalEntries);
    // The directory must reach exactly to the end record. In a file of 1000 bytes that record
    // starts at 978, so a directory of 178 bytes has to start at 800. The sum is taken in 64 bits
    // because two 32-bit values can overflow 32.
    if (qint64(directoryOffset) + qint64(directorySize) != size - kEndRecordBytes) {
        return QStringLiteral("its central directory does not end where its end record starts");
    }
    // A zip64 locator stands in the 20 bytes before the end record. Looking there finds one even
    // when no field above holds its marker value.
    const qint64 locatorAt = size - kEndRecordBytes - kZip64LocatorBytes;
    char locator[4];
    if (locatorAt >= 0 && readExactly(archive, locatorAt, locator, 4) && read32(locator) == kZip64LocatorSignature) {
        return QStringLiteral("it is a zip64 archive");
    }
    record = {totalEntries, directorySize, directoryOffset};
    return {};
}

// Walks records of 46 fixed bytes followed by name, extra field and comment, and appends one Entry
// for each. dataOffset stays unset until checkLocalHeader. After a failure, entries holds the
// records that came before the bad one.
QString readCentralHeaders(const QByteArray& directory, std::uint32_t count, std::vector<Entry>& entries) {
    QSet<QString> seenNames;
    const qint64 size = directory.size();
    qint64 position = 0;
    for (std::uint32_t index = 0; index < count; ++index) {
        const char* header = directory.constData() + position;
        // The length is tested first, so that read32 does not reach past the end of the directory.
        if (size - position < kCentralHeaderBytes || read32(header) != kCentralHeaderSignature) {
            return QStringLiteral("its central directory is damaged");
        }
        Entry entry;
        const std::uint8_t madeOn = static_cast<std::uint8_t>(read16(header + 4) >> 8);
        entry.flags = read16(header + 8);
        entry.method = read16(header + 10);
        entry.crc32 = read32(header + 16);
        entry.compressedSize = read32(header + 20);
        entry.uncompressedSize = read32(header + 24);
        const std::uint16_t nameLength = read16(header + 28);
        const std::uint16_t extraLength = read16(header + 30);
        const std::uint16_t commentLength = read16(header + 32);
        const std::uint16_t diskStart = read16(header + 34);
        // The upper half of the external attributes carries the Unix mode: 0x81A40000 shifts down
        // to octal 0100644, and the mask leaves 0100000, a regular file.
        const std::uint32_t fileType = (read32(header + 38) >> 16) & kUnixFileTypeMask;
        entry.localHeaderOffset = read32(header + 42);
        // Must be known to lie inside the directory before the name is read from it.
        const qint64 next = position + kCentralHeaderBytes + nameLength + extraLength + commentLength;
        if (next > size) return QStringLiteral("its central directory is damaged");
        // Latin-1 turns each byte into one character, so a UTF-8 name beyond ASCII shows
        // characters above 0x7E and checkEntryName refuses it. For the names that pass, both
        // encodings are the same.
        entry.name = QString::fromLatin1(header + kCentralHeaderBytes, nameLength);
        const QString& name = entry.name;
        if (QString nameError = checkEntryName(name, true); !nameError.isEmpty()) {
            return QStringLiteral("the entry %1").arg(nameError);
        }
        if (extraLength != 0 || commentLength != 0) {
            return QStringLiteral("the entry '%1' has extra fields or a comment").arg(name);
        }
        if (diskStart != 0) return QStringLiteral("it is split over several disks");
        // Whoever signed it, an entry is unpacked as a plain file or a folder, never as what else it says it is.
        if (madeOn == kMadeOnUnix && fileType != 0) {
            // The name decides what the mode must say: 'lib/' needs the directory type,
            // 'lib/a.dll' the regular file type.
            const bool folder = name.endsWith(QLatin1Char('/'));
            if (fileType == kUnixSymbolicLink) return QStringLiteral("the entry '%1' is a symbolic link").arg(name);
            if (fileType != (folder ? kUnixDirectory : kUnixRegularFile)) {
                return QStringLiteral("the entry '%1' is not a regular file").arg(name);
            }
        }
        if ((entry.flags & kRefusedFlagBits) != 0) {
            return QStringLiteral("the entry '%1' is encrypted or uses zip features vpk does not (flags 0x%2)")
                .arg(name)
                .arg(entry.flags, 4, 16, QLatin1Char('0'));
        }
        // Stored data is copied as it is. readStored goes by the compressed size and CheckedOutput
        // by the uncompressed one, so the two have to match.
        if (entry.method == kMethodStored && entry.compressedSize != entry.uncompressedSize) {
            return QStringLiteral("the entry '%1' is stored with two different sizes").arg(name);
        }
        if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
            return QStringLiteral("the entry '%1' uses compression method %2").arg(name).arg(entry.method);
        }
        if (entry.compressedSize == 0xFFFFFFFF || entry.uncompressedSize == 0xFFFFFFFF ||
            entry.localHeaderOffset == 0xFFFFFFFF) {
            return QStringLiteral("it is a zip64 archive");
        }
        // Where the file system ignores case, 'App.dll' and 'app.dll' would be the same file, so
        // names are compared in lower case.
        const QString folded = name.toLower();
        if (seenNames.contains(folded)) {
            return QStringLiteral("it has two entries named '%1' (or names differing only by case)").arg(name);
        }
        seenNames.insert(folded);
        // name refers into entry, so it must not be used after this move.
        entries.push_back(std::move(entry));
        position = next;
    }
    if (position != size) return QStringLiteral("its central directory holds more than its end record lists");
    return {};
}

// An entry is described twice, in the central directory and in front of its data. Both must agree,
// so that a reader going by either one would unpack the same thing. Sets dataOffset, which
// checkOverlap and readEntryData depend on.
QString checkLocalHeader(QIODevice& archive, Entry& entry, qint64 directoryOffset) {
    char header[kLocalHeaderBytes];
    if (!readExactly(archive, entry.localHeaderOffset, header, kLocalHeaderBytes) ||
        read32(header) != kLocalHeaderSignature) {
        return QStringLiteral("the local header of '%1' is missing").arg(entry.name);
    }
    const std::uint16_t nameLength = read16(header + 26);
    const QByteArray expectedName = entry.name.toLatin1();
    const QByteArray localName =
        archive.seek(qint64(entry.localHeaderOffset) + kLocalHeaderBytes) ? archive.read(nameLength) : QByteArray();
    if (localName.size() != nameLength || localName != expectedName) {
        return QStringLiteral("the local header of '%1' names another file").arg(entry.name);
    }
    if (read16(header + 28) != 0) return QStringLiteral("the entry '%1' has extra fields").arg(entry.name);
    const bool sameCoding = read16(header + 6) == entry.flags && read16(header + 8) == entry.method;
    // A writer that sets the data descriptor flag may not have known the checksum and sizes when
    // it wrote the local header, so they are not compared then. The central directory's values are
    // used in either case.
    const bool sameData = (entry.flags & kDataDescriptorFlag) != 0 ||
                          (read32(header + 14) == entry.crc32 && read32(header + 18) == entry.compressedSize &&
                           read32(header + 22) == entry.uncompressedSize);
    if (!sameCoding || !sameData) {
        return QStringLiteral("the local header of '%1' disagrees with the central directory").arg(entry.name);
    }
    // A local header at 100 with a name of 9 characters puts the data at 100 + 30 + 9 = 139. The
    // data may end exactly where the directory starts, but not beyond.
    entry.dataOffset = qint64(entry.localHeaderOffset) + kLocalHeaderBytes + nameLength;
    if (entry.dataOffset + qint64(entry.compressedSize) > directoryOffset) {
        return QStringLiteral("the data of '%1' runs into the central directory").arg(entry.name);
    }
    return {};
}

// Once sorted by local header, comparing neighbours is enough: if each entry ends before or where
// the next begins, no two can overlap. Data at 139 with 50 compressed bytes ends at 189, so the
// next header may start at 189 but not at 188. Gaps are allowed, as a data descriptor takes up
// room after the data.
QString checkOverlap(const std::vector<Entry>& entries) {
    std::vector<const Entry*> byOffset;
    byOffset.reserve(entries.size());
    for (const Entry& entry : entries) byOffset.push_back(&entry);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const Entry* a, const Entry* b) { return a->localHeaderOffset < b->localHeaderOffset; });
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        const Entry& earlier = *byOffset[i - 1];
        const Entry& later = *byOffset[i];
        if (qint64(later.localHeaderOffset) < earlier.dataOffset + qint64(earlier.compressedSize)) {
            return QStringLiteral("the entries '%1' and '%2' overlap").arg(earlier.name, later.name);
        }
    }
    return {};
}

// Counts and checksums what reaches the sink, and never lets it see more than the entry lists.
class CheckedOutput {
public:
    CheckedOutput(const Entry& entry, const EntrySink& sink) : entry_(entry), sink_(sink) {}

    // The total is tested before the sink is called, so a chunk that goes over is held back whole:
    // with 100 bytes listed and 90 passed on, a chunk of 20 never arrives. A non-empty answer from
    // the sink ends the entry.
    QString pass(const char* data, qint64 count) {
        total_ += count;
        if (total_ > qint64(entry_.uncompressedSize)) {
            return QStringLiteral("'%1' unpacks to more than its listed size").arg(entry_.name);
        }
        crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(count));
        return sink_(data, count);
    }

    // Runs after the last chunk, when the sink already has all the data. What the sink received
    // counts as verified only once this returns empty.
    QString finish() const {
        if (total_ != qint64(entry_.uncompressedSize)) {
            return QStringLiteral("'%1' unpacks to %2 bytes, not the %3 listed")
                .arg(entry_.name)
                .arg(total_)
                .arg(entry_.uncompressedSize);
        }
        if (crc_ != entry_.crc32) return QStringLiteral("'%1' fails its CRC-32").arg(entry_.name);
        return {};
    }

private:
    // Both are references, so the entry and the sink must outlive this object.
    const Entry& entry_;
    const EntrySink& sink_;
    qint64 total_ = 0;
    // The starting value zlib defines, which is 0; an empty entry, for which pass is not called,
    // is compared with it.
    uLong crc_ = ::crc32(0L, Z_NULL, 0);
};

QString cutShort(const Entry& entry) { return QStringLiteral("'%1' is cut short").arg(entry.name); }

// Expects the archive to stand at the first data byte, where readEntryData puts it. A read may
// return less than asked, so the loop counts what it got; an entry of size zero goes straight to
// finish.
QString readStored(QIODevice& archive, const Entry& entry, CheckedOutput& output) {
    QByteArray chunk(kChunkBytes, Qt::Uninitialized);
    qint64 remaining = entry.compressedSize;
    while (remaining > 0) {
        const qint64 got = archive.read(chunk.data(), std::min(remaining, kChunkBytes));
        if (got <= 0) return cutShort(entry);
        remaining -= got;
        if (QString error = output.pass(chunk.constData(), got); !error.isEmpty()) return error;
    }
    return output.finish();
}

// Ties zlib's state to a scope, so that every return in readDeflated frees it. started_ keeps
// inflateEnd away from a stream that was not set up.
class InflateStream {
public:
    bool start() {
        // Negative window bits select raw deflate, the form zip uses, without zlib's own header
        // and checksum; the CRC-32 is left to CheckedOutput.
        started_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
        return started_;
    }
    ~InflateStream() {
        if (started_) inflateEnd(&stream_);
    }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool started_ = false;
};

// Each round offers zlib an empty output buffer and passes on what it produced. One input chunk
// can take many rounds, so even a very highly compressed entry needs just the two buffers.
QString readDeflated(QIODevice& archive, const Entry& entry, CheckedOutput& output) {
    InflateStream inflater;
    if (!inflater.start()) return QStringLiteral("cannot start zlib");
    z_stream& stream = inflater.stream();
    QByteArray input(kChunkBytes, Qt::Uninitialized);
    QByteArray produced(kChunkBytes, Qt::Uninitialized);
    qint64 remaining = entry.compressedSize;
    for (;;) {
        // New input is read only when the last chunk is used up, since reading overwrites the
        // buffer that next_in points into.
        if (stream.avail_in == 0 && remaining > 0) {
            const qint64 got = archive.read(input.data(), std::min(remaining, kChunkBytes));
            if (got <= 0) return cutShort(entry);
            remaining -= got;
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = static_cast<uInt>(got);
        }
        stream.next_out = reinterpret_cast<Bytef*>(produced.data());
        stream.avail_out = static_cast<uInt>(kChunkBytes);
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            // The output buffer is empty at each call, so Z_BUF_ERROR can only mean that zlib
            // wants more input and the entry has none left.
            return result == Z_BUF_ERROR ? cutShort(entry)
                                         : QStringLiteral("'%1' is not valid deflate data").arg(entry.name);
        }
        const qint64 count = kChunkBytes - stream.avail_out;
        if (count > 0) {
            if (QString error = output.pass(produced.constData(), count); !error.isEmpty()) return error;
        }
        if (result == Z_STREAM_END) {
            // The stream must end exactly at the compressed size. If 500 bytes are listed and the
            // stream ends after 480, the other 20 are still in avail_in and the entry is refused.
            if (remaining > 0 || stream.avail_in > 0) {
                return QStringLiteral("'%1' has data after the end of its deflate stream").arg(entry.name);
            }
            return output.finish();
        }
    }
}

// Printable ASCII without the backslash and the other characters Windows forbids in file names.
// The slash passes because checkEntryName splits on it; without the colon no drive letter can be
// written.
bool isAllowedCharacter(QChar character) {
    const char16_t code = character.unicode();
    if (code < 0x20 || code > 0x7E) return false;
    return !QStringView(u"\\:*?\"<>|").contains(character);
}

}  // namespace

// Use entries only when the result is empty: after a failure it can hold records whose checks were
// not finished.
QString readCentralDirectory(QIODevice& archive, std::vector<Entry>& entries) {
    entries.clear();
    EndRecord record;
    if (QString error = readEndRecord(archive, record); !error.isEmpty()) return error;
    QByteArray directory;
    if (archive.seek(record.directoryOffset)) directory = archive.read(record.directorySize);
    if (directory.size() != record.directorySize) return QStringLiteral("its central directory cannot be read");

    entries.reserve(record.entryCount);
    if (QString error = readCentralHeaders(directory, record.entryCount, entries); !error.isEmpty()) return error;

    // Summed in 64 bits, as two entries can already exceed 32; exactly 4294967296 bytes still
    // pass. Listed sizes are enough here, because CheckedOutput later holds the data to them.
    std::uint64_t totalUnpacked = 0;
    for (Entry& entry : entries) {
        if (QString error = checkLocalHeader(archive, entry, record.directoryOffset); !error.isEmpty()) return error;
        totalUnpacked += entry.uncompressedSize;
        if (totalUnpacked > kMaxTotalUnpackedBytes) return QStringLiteral("it unpacks to more than 4 GB");
    }
    // Comes last because it needs the dataOffset that checkLocalHeader has set in each entry.
    return checkOverlap(entries);
}

// The entry must come from a successful readCentralDirectory on the same archive, which sets
// dataOffset and lets through only the two methods told apart here.
QString readEntryData(QIODevice& archive, const Entry& entry, const EntrySink& sink) {
    if (!archive.seek(entry.dataOffset)) return QStringLiteral("'%1' cannot be read").arg(entry.name);
    CheckedOutput output(entry, sink);
    return entry.method == kMethodStored ? readStored(archive, entry, output) : readDeflated(archive, entry, output);
}

QString unpackFile(QFile& archive, const Entry& entry, const QString& targetPath, const EntrySink& inspect) {
    if (!QDir().mkpath(QFileInfo(targetPath).absolutePath())) {
        return QStringLiteral("cannot create the folder for '%1'").arg(entry.name);
    }
    QFile target(targetPath);
    // NewOnly fails when the file exists, so an entry cannot overwrite a file that is already
    // there, including one unpacked before it.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return QStringLiteral("cannot unpack '%1': %2").arg(entry.name, target.errorString());
    }
    QString result = readEntryData(archive, entry, [&target, &inspect](const char* data, std::int64_t size) {
        // inspect is optional and sees each chunk before it is written, so a refused chunk does
        // not reach the file. Chunks before it have been written already.
        if (inspect) {
            if (QString refusal = inspect(data, size); !refusal.isEmpty()) return refusal;
        }
        return target.write(data, size) == size ? QString() : target.errorString();
    });
    // QFile buffers its writes, so a full disk may show only when closing flushes them; the error
    // is therefore asked for afterwards. An earlier failure keeps its own message.
    target.close();
    if (result.isEmpty() && target.error() != QFileDevice::NoError) {
        return QStringLiteral("cannot unpack '%1': %2").arg(entry.name, target.errorString());
    }
    return result;
}

// Accepts relative paths with forward slashes, such as 'lib/a.dll'. The trailing slash of a folder
// is allowed only when the caller asks for it.
QString checkEntryName(const QString& name, bool allowTrailingSlash) {
    if (name.isEmpty() || name.size() > kMaxNameCharacters) return QStringLiteral("'%1' is not a valid name").arg(name);
    if (!std::all_of(name.begin(), name.end(), isAllowedCharacter)) {
        return QStringLiteral("'%1' has a character that is not allowed in a name").arg(name);
    }
    const QStringList parts = name.split(QLatin1Char('/'));
    for (qsizetype index = 0; index < parts.size(); ++index) {
        const QString& part = parts[index];
        // 'lib/' splits into 'lib' and an empty last part, the one empty part let through. '/a',
        // 'a//b' and a lone '/' fail on an empty part elsewhere.
        const bool isTrailingFolderMark =
            allowTrailingSlash && part.isEmpty() && index == parts.size() - 1 && parts.size() >= 2;
        if (isTrailingFolderMark) continue;
        // '..' would climb out of the target folder. Windows drops a dot or space at the end of a
        // name, so 'a.' and 'a' could become the same file there.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") ||
            part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' '))) {
            return QStringLiteral("'%1' is not a valid path").arg(name);
        }
    }
    return {};
}

}  // namespace UpdatePackageVerifier::detail
