/*
 * Feeds the zip reader archives built in memory and checks the exact reason it gives for refusing
 * them, or the bytes it unpacks. buildZip returns the archive with the offsets of its central
 * directory and end record, so a case can either describe a faulty entry beforehand or patch
 * header fields afterwards. readArchive then takes the result through both stages, first the
 * central directory and then the data of the entries in turn, and stops at the first error. The
 * tests after the table cover accepted archives, limits, the sink, unpacking to disk and the rules
 * for names.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>

#include "Update/UpdatePackageReader.h"
#include "ZipBuilder.h"
#include "support/QStringPrinting.h"

using namespace UpdatePackageVerifier::detail;

namespace {

// After an error, entries and unpacked hold whatever was read before it.
struct ReadOutcome {
    QString error;
    std::vector<Entry> entries;
    // The data of the entries in archive order, joined without separators.
    QByteArray unpacked;
    // The most bytes that any one entry handed to its sink.
    qint64 largestSinkTotal = 0;
};

// Entry data is read only if the central directory was accepted, so a reason from the second stage
// means that the first one passed.
ReadOutcome readArchive(const QByteArray& bytes) {
    QBuffer archive;
    archive.setData(bytes);
    archive.open(QIODevice::ReadOnly);
    ReadOutcome outcome;
    outcome.error = readCentralDirectory(archive, outcome.entries);
    if (!outcome.error.isEmpty()) return outcome;
    for (const Entry& entry : outcome.entries) {
        qint64 seen = 0;
        outcome.error = readEntryData(archive, entry, [&](const char* data, std::int64_t size) {
            seen += size;
            outcome.unpacked.append(data, size);
            return QString();
        });
        // Updated before the error is looked at, so the bytes of an entry that is refused halfway
        // count too; the zip bomb test depends on that.
        outcome.largestSinkTotal = std::max(outcome.largestSinkTotal, seen);
        if (!outcome.error.isEmpty()) break;
    }
    return outcome;
}

// Pass deflate as false where a case counts on the data lying in the archive byte for byte, for
// example to list one byte too many.
ZipEntry file(const QString& name, const QByteArray& data, bool deflate = true) {
    ZipEntry entry;
    entry.name = name;
    entry.data = data;
    entry.deflate = deflate;
    return entry;
}

QByteArray twoFiles() { return buildZip({file("a", "first file"), file("b", "second file")}).bytes; }

ZipEntry withMode(ZipEntry entry, std::uint32_t mode) {
    entry.unixMode = mode;
    return entry;
}

struct RefusedArchive {
    const char* fault;
    // A function and not the bytes, so an archive is built when its case runs and not while the
    // static table is initialised.
    std::function<QByteArray()> make;
    QString reason;
};

// googletest finds this by its name and argument type and prints the fault instead of the raw
// bytes of the parameter.
void PrintTo(const RefusedArchive& archive, std::ostream* out) { *out << archive.fault; }

class RefusedArchiveTest : public ::testing::TestWithParam<RefusedArchive> {};

TEST_P(RefusedArchiveTest, GivesItsReason) { EXPECT_EQ(readArchive(GetParam().make()).error, GetParam().reason); }

// The reasons also fix which check comes first where an archive breaks several rules. In the octal
// modes 0120000 marks a link, 0060000 a block device and 0040000 a folder; the folder mode is
// refused on 'lib/app/x', which has no trailing slash, and accepted further down on 'lib/app/'. An
// end record takes at least 22 bytes, so 21 bytes cannot hold one.
const RefusedArchive kRefusedArchives[] = {
    {"symbolic link made on Unix",
     [] { return buildZip({withMode(file("lib/app/libqt.so", "libqt.so.6"), 0120777)}).bytes; },
     "the entry 'lib/app/libqt.so' is a symbolic link"},
    {"device made on Unix", [] { return buildZip({withMode(file("lib/app/disk", ""), 0060600)}).bytes; },
     "the entry 'lib/app/disk' is not a regular file"},
    {"file entry marked as a folder", [] { return buildZip({withMode(file("lib/app/x", "x"), 0040755)}).bytes; },
     "the entry 'lib/app/x' is not a regular file"},
    {"shorter than an end record", [] { return twoFiles().left(21); }, "it is not a zip archive"},
    {"archive comment",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // Offset 20 of the end record is the comment length. With the byte added below this is a
         // well-formed zip with a comment, but its record no longer takes up the last 22 bytes and
         // is not found there.
         zip.put16(zip.endRecordOffset + 20, 1);
         return zip.bytes + "c";
     },
     "it does not end with a zip end record (or it has an archive comment)"},
    {"cut off in its central directory", [] { return twoFiles().chopped(30); },
     "it does not end with a zip end record (or it has an archive comment)"},
    {"comment length without a comment",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // The length says 1 but no byte follows, so the record is found at the end and the length
         // itself is what gets refused.
         zip.put16(zip.endRecordOffset + 20, 1);
         return zip.bytes;
     },
     "it has an archive comment"},
    {"second disk",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // Offset 4 is the number of this disk, 0 in an archive of one part.
         zip.put16(zip.endRecordOffset + 4, 1);
         return zip.bytes;
     },
     "it is split over several disks"},
    {"zip64 entry count",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // Offsets 8 and 10 are the entry counts of this disk and of the whole archive. 0xFFFF in
         // them says that the real count is in a zip64 record; both are set so that they still
         // agree.
         zip.put16(zip.endRecordOffset + 8, 0xFFFF);
         zip.put16(zip.endRecordOffset + 10, 0xFFFF);
         return zip.bytes;
     },
     "it is a zip64 archive"},
    {"zip64 locator before the end record",
     [] {
         BuiltZip zip = buildZip({file("a-long-enough-name", "x")});
         // A zip64 locator is 20 bytes long and stands directly before the end record. The
         // signature written here lands in the last central header, which the long name makes 46 +
         // 18 = 64 bytes long.
         zip.put32(zip.endRecordOffset - 20, 0x07064b50);
         return zip.bytes;
     },
     "it is a zip64 archive"},
    {"no entries", [] { return buildZip({}).bytes; }, "it has 0 entries"},
    {"more than 50000 entries",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // The archive really holds one entry, so the count is refused for its size and not for
         // differing from the directory.
         zip.put16(zip.endRecordOffset + 8, 50001);
         zip.put16(zip.endRecordOffset + 10, 50001);
         return zip.bytes;
     },
     "it has 50001 entries"},
    {"gap before the end record",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // The end record moves by three bytes while the directory offset and size inside it stay
         // as they were, so the directory ends three bytes too early.
         return zip.bytes.insert(zip.endRecordOffset, "gap");
     },
     "its central directory does not end where its end record starts"},
    {"damaged central header",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         zip.put32(zip.centralDirectoryOffset, 0x12345678);
         return zip.bytes;
     },
     "its central directory is damaged"},
    {"name running past the central directory",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // Offset 28 of a central header is the name length. The directory is 47 bytes long here,
         // so a name of 200 runs out of it.
         zip.put16(zip.centralDirectoryOffset + 28, 200);
         return zip.bytes;
     },
     "its central directory is damaged"},
    {"end record listing fewer entries",
     [] {
         BuiltZip zip = buildZip({file("a", "x"), file("b", "y")});
         // Both counts drop from 2 to 1, but the listed directory size still covers two headers,
         // so one is left over.
         zip.put16(zip.endRecordOffset + 8, 1);
         zip.put16(zip.endRecordOffset + 10, 1);
         return zip.bytes;
     },
     "its central directory holds more than its end record lists"},
    {"path traversal", [] { return buildZip({file("lib/app/../../etc/passwd", "x")}).bytes; },
     "the entry 'lib/app/../../etc/passwd' is not a valid path"},
    {"absolute name", [] { return buildZip({file("/etc/passwd", "x")}).bytes; },
     "the entry '/etc/passwd' is not a valid path"},
    {"backslash traversal", [] { return buildZip({file("lib\\..\\x", "x")}).bytes; },
     "the entry 'lib\\..\\x' has a character that is not allowed in a name"},
    {"extra field",
     [] {
         ZipEntry entry = file("a", "x");
         entry.centralExtra = QByteArray(4, '\0');
         return buildZip({entry}).bytes;
     },
     "the entry 'a' has extra fields or a comment"},
    {"encrypted",
     [] {
         ZipEntry entry = file("a", "x");
         // Bit 0 means encrypted and bit 3 a data descriptor. Bit 3 alone is accepted in a later
         // test, so bit 0 is what causes the refusal.
         entry.flags = 0x0009;
         return buildZip({entry}).bytes;
     },
     "the entry 'a' is encrypted or uses zip features vpk does not (flags 0x0009)"},
    {"stored with two sizes",
     [] {
         ZipEntry entry = file("a", "xyz", false);
         // Stored data is not compressed, so both sizes have to be equal; here they are 3 and 4.
         entry.listedUncompressedSize = 4;
         return buildZip({entry}).bytes;
     },
     "the entry 'a' is stored with two different sizes"},
    {"other compression method",
     [] {
         BuiltZip zip = buildZip({file("a", "x", false)});
         zip.put16(zip.centralDirectoryOffset + 10, 12);
         return zip.bytes;
     },
     "the entry 'a' uses compression method 12"},
    {"names differing only in case",
     [] {
         // The reason names the second of the two entries, as the clash shows when that one is
         // reached.
         return buildZip({file("A.txt", "x"), file("a.TXT", "y")}).bytes;
     },
     "it has two entries named 'a.TXT' (or names differing only by case)"},
    {"local header missing",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // The first local header is at offset 0, and this clears its signature.
         zip.put32(0, 0);
         return zip.bytes;
     },
     "the local header of 'a' is missing"},
    {"local header naming another file",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // The name follows the 30 fixed bytes of the local header, so this is its first letter.
         zip.bytes[30] = 'b';
         return zip.bytes;
     },
     "the local header of 'a' names another file"},
    {"local extra field",
     [] {
         BuiltZip zip = buildZip({file("a", "xy", false), file("b", "y")});
         // Offset 28 of the local header is the extra field length. One extra byte would also push
         // the data of 'a' into the header of 'b', but the extra field is what has to be reported.
         zip.put16(28, 1);
         return zip.bytes;
     },
     "the entry 'a' has extra fields"},
    {"local CRC disagreeing",
     [] {
         BuiltZip zip = buildZip({file("a", "x")});
         // Offset 14 is the CRC in the local header; the central directory keeps the right one.
         zip.put32(14, 0);
         return zip.bytes;
     },
     "the local header of 'a' disagrees with the central directory"},
    {"data running into the central directory",
     [] {
         ZipEntry entry = file("a", "xyz", false);
         // Both sizes are raised together so that they agree and the check for stored entries
         // passes. The data is 3 bytes long, so the fourth is the first byte of the central
         // directory.
         entry.listedCompressedSize = entry.listedUncompressedSize = 4;
         return buildZip({entry}).bytes;
     },
     "the data of 'a' runs into the central directory"},
    {"one byte over 4 GiB in total",
     [] {
         ZipEntry first = file("a", "x");
         ZipEntry second = file("b", "y");
         first.listedUncompressedSize = kTwoGiB;
         // The sum is 4 GiB + 1, which would wrap to 1 in 32 bits and pass, so the reader has to
         // add in a wider type.
         second.listedUncompressedSize = kTwoGiB + 1;
         return buildZip({first, second}).bytes;
     },
     "it unpacks to more than 4 GB"},
    {"overlapping entries",
     [] {
         // a's listed data takes in the first byte of b's local header.
         ZipEntry first = file("a", "xyz", false);
         first.listedCompressedSize = first.listedUncompressedSize = 4;
         return buildZip({first, file("b", "y")}).bytes;
     },
     "the entries 'a' and 'b' overlap"},
    {"wrong CRC",
     [] {
         ZipEntry entry = file("a", "some text");
         entry.listedCrc = 1234;
         return buildZip({entry}).bytes;
     },
     "'a' fails its CRC-32"},
    {"output shorter than listed",
     [] {
         ZipEntry entry = file("a", "12345");
         entry.listedUncompressedSize = 6;
         return buildZip({entry}).bytes;
     },
     "'a' unpacks to 5 bytes, not the 6 listed"},
    {"deflate stream cut short",
     [] {
         ZipEntry entry = file("a", QByteArray(100000, 'q') + QByteArray::number(12345678));
         // The same deflate call gives the length of the real stream. With 4 bytes less listed,
         // the input runs out before the stream reports its end.
         entry.listedCompressedSize = std::uint32_t(rawDeflate(entry.data).size() - 4);
         return buildZip({entry}).bytes;
     },
     "'a' is cut short"},
    {"bytes after the deflate stream",
     [] {
         const QByteArray data = "hello";
         const QByteArray deflated = rawDeflate(data) + "junk";
         // Added as stored, so that buildZip writes the stream and the junk as they are and counts
         // both in the compressed size. The patches below then turn the entry into a deflated one
         // in both headers: method, CRC and unpacked size are at 8, 14 and 22 in the local header
         // and at 10, 16 and 24 in the central one.
         ZipEntry entry = file("a", deflated, false);
         BuiltZip zip = buildZip({entry});
         zip.put16(8, 8);
         zip.put32(22, std::uint32_t(data.size()));
         zip.put32(14, crcOf(data));
         zip.put16(zip.centralDirectoryOffset + 10, 8);
         zip.put32(zip.centralDirectoryOffset + 24, std::uint32_t(data.size()));
         zip.put32(zip.centralDirectoryOffset + 16, crcOf(data));
         return zip.bytes;
     },
     "'a' has data after the end of its deflate stream"},
    {"not deflate data",
     [] {
         // A deflate stream starts with a bit for the last block and two for the block type. 0xff
         // gives type 3, which the format reserves, so decoding fails at once.
         BuiltZip zip = buildZip({file("a", QByteArray(8, '\xff'), false)});
         zip.put16(8, 8);
         zip.put16(zip.centralDirectoryOffset + 10, 8);
         return zip.bytes;
     },
     "'a' is not valid deflate data"},
};

// googletest allows letters, digits and underscores in these names and wants them unique, so two
// faults must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Reader, RefusedArchiveTest, ::testing::ValuesIn(kRefusedArchives), [](const auto& info) {
    QString name = QString::fromLatin1(info.param.fault);
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
    return name.toStdString();
});

TEST(UpdatePackageReader, ReadsStoredAndDeflatedEntries) {
    const QByteArray large = QByteArray(700000, 'z') + "end";
    const ReadOutcome outcome =
        readArchive(buildZip({withMode(file("lib/app/", "", false), 0040755),
                              withMode(file("stored", "plain", false), 0100755), file("big", large)})
                        .bytes);
    ASSERT_EQ(outcome.error, QString());
    ASSERT_EQ(outcome.entries.size(), 3u);
    EXPECT_EQ(outcome.entries[2].name, "big");
    // The data begins after the 30 fixed bytes of the local header and the 3 letters of "big". The
    // folder entry adds nothing to unpacked.
    EXPECT_EQ(outcome.entries[2].dataOffset, outcome.entries[2].localHeaderOffset + 30 + 3);
    EXPECT_EQ(outcome.unpacked, "plain" + large);
}

TEST(UpdatePackageReader, AcceptsDataDescriptorEntriesByTheirCentralValues) {
    ZipEntry entry = file("a", "described later");
    // With bit 3 set the CRC and sizes follow the data and the local header holds zeros, which
    // must not count as disagreeing with the central directory.
    entry.flags = 0x0008;
    entry.zeroLocalCrcAndSizes = true;
    const ReadOutcome outcome = readArchive(buildZip({entry}).bytes);
    EXPECT_EQ(outcome.error, QString());
    EXPECT_EQ(outcome.unpacked, "described later");
}

TEST(UpdatePackageReader, AcceptsExactly4GiBInTotal) {
    ZipEntry first = file("a", "x");
    ZipEntry second = file("b", "y");
    // Only the central directory is read here: the entries hold a byte each, so reading their data
    // would fail on the listed sizes.
    first.listedUncompressedSize = second.listedUncompressedSize = kTwoGiB;
    QBuffer archive;
    archive.setData(buildZip({first, second}).bytes);
    archive.open(QIODevice::ReadOnly);
    std::vector<Entry> entries;
    EXPECT_EQ(readCentralDirectory(archive, entries), QString());
}

TEST(UpdatePackageReader, ZipBombStopsAtItsListedSize) {
    ZipEntry entry = file("bomb", QByteArray(8 * 1024 * 1024, '\0'));
    // The 8 MiB of zeros deflate to a small stream. The reader has to stop before it hands over
    // byte 1001, not after unpacking the whole entry, and largestSinkTotal shows that it does.
    entry.listedUncompressedSize = 1000;
    const ReadOutcome outcome = readArchive(buildZip({entry}).bytes);
    EXPECT_EQ(outcome.error, "'bomb' unpacks to more than its listed size");
    EXPECT_LE(outcome.largestSinkTotal, 1000);
}

TEST(UpdatePackageReader, SinkRefusalEndsTheRead) {
    QBuffer archive;
    archive.setData(buildZip({file("a", "data")}).bytes);
    archive.open(QIODevice::ReadOnly);
    std::vector<Entry> entries;
    ASSERT_EQ(readCentralDirectory(archive, entries), QString());
    // A text returned by the sink ends the read and comes back unchanged, without the entry's name
    // in front.
    EXPECT_EQ(readEntryData(archive, entries[0], [](const char*, std::int64_t) { return QStringLiteral("full"); }),
              "full");
}

TEST(UpdatePackageReader, UnpackNeverOverwritesAFile) {
    QTemporaryDir folder;
    const QString packagePath = folder.filePath("package.zip");
    QFile package(packagePath);
    ASSERT_TRUE(package.open(QIODevice::WriteOnly));
    package.write(buildZip({file("a", "new")}).bytes);
    package.close();
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    std::vector<Entry> entries;
    ASSERT_EQ(readCentralDirectory(package, entries), QString());

    // Neither deep nor deep/folder exists yet, so unpackFile has to make them.
    const QString target = folder.filePath("deep/folder/a");
    EXPECT_EQ(unpackFile(package, entries[0], target), QString());
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadWrite));
    EXPECT_EQ(written.readAll(), "new");
    written.resize(0);
    written.write("kept");
    written.close();

    // Checks the start of the message only. The file now holds "kept", and reading it again shows
    // that the refused call did not empty it on the way.
    EXPECT_TRUE(unpackFile(package, entries[0], target).startsWith("cannot unpack 'a': "));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "kept");
}

TEST(UpdatePackageReader, NameRules) {
    struct Case {
        const char* name;
        bool allowTrailingSlash;
        const char* reason;
    };
    // A trailing slash marks a folder and passes only if the caller allows it, but "/" alone stays
    // invalid. Names ending in a dot or a space are refused too, as Windows drops those characters
    // and two names could then mean one file.
    const Case cases[] = {
        {"lib/app/Quillmere", false, ""},
        {"lib/app/", true, ""},
        {"lib/app/", false, "'lib/app/' is not a valid path"},
        {"app/", true, ""},
        {"/", true, "'/' is not a valid path"},
        {"lib/app//x", true, "'lib/app//x' is not a valid path"},
        {"/x", true, "'/x' is not a valid path"},
        {"x/./y", true, "'x/./y' is not a valid path"},
        {"x/../y", true, "'x/../y' is not a valid path"},
        {"x/y.", true, "'x/y.' is not a valid path"},
        {"x/y ", true, "'x/y ' is not a valid path"},
        {"", true, "'' is not a valid name"},
        {"a:b", true, "'a:b' has a character that is not allowed in a name"},
        {"a\tb", true, "'a\tb' has a character that is not allowed in a name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkEntryName(QString::fromLatin1(c.name), c.allowTrailingSlash), QString::fromLatin1(c.reason));
    }
    // 1024 characters is the longest name accepted. Characters outside ASCII are refused even if
    // they are letters.
    EXPECT_EQ(checkEntryName(QString(1024, 'n'), false), QString());
    EXPECT_EQ(checkEntryName(QString(1025, 'n'), false),
              QStringLiteral("'%1' is not a valid name").arg(QString(1025, 'n')));
    EXPECT_EQ(checkEntryName(QStringLiteral("caf\u00e9"), false),
              QStringLiteral("'caf\u00e9' has a character that is not allowed in a name"));
}

}  // namespace
