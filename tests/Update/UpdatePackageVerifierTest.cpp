/*
 * Builds signed packages with the project's package tool, damages them and checks the exact reason
 * the verifier gives. The suite makes one small package and reads its entries once; a case copies
 * those entries, changes them, lets buildZip write them again and may then patch the bytes.
 * Helpers that relist or sign again keep the rest of the package consistent, so that the fault
 * under test is the one reported. verifyPackage is called through a wrapper that also checks that
 * nothing is left on disk, while the last tests call the unpacking and signature steps directly.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "Update/UpdateImageSignature.h"
#include "Update/UpdatePackageUnpack.h"
#include "Update/UpdatePackageVerifier.h"
#include "UpdatePackageLab.h"
#include "support/QStringPrinting.h"

using namespace UpdatePackageLab;

namespace {

constexpr char kTestProgramVersion[] = "2.0.1";

// One work folder for the suite; the verifier's temporary folders go into its "tmp", which must be empty again
// after every call.
class UpdatePackageVerifierTest : public ::testing::Test {
protected:
    // googletest runs this once for each suite, and RefusedPackageTest inherits it, so that suite
    // gets its own folder and package and the static members are filled again.
    static void SetUpTestSuite() {
        work_ = std::make_unique<QTemporaryDir>();
        QDir folder(work_->path());
        folder.mkpath("tmp");
        folder.mkpath("stage");
        folder.mkpath("packages");
        // Qt takes its temporary folder from TMPDIR, so from here on a QTemporaryDir made by the
        // tests lands in "tmp" as well. One that is still alive during verifyLeavingNothing would
        // fail its check for an empty folder. work_ is created earlier and so lies outside.
        qputenv("TMPDIR", folder.filePath("tmp").toLocal8Bit());

        // A small build: the program, a library its vendor signed, a data file; the updater beside them.
        const QString stage = folder.filePath("stage");
        QFile::copy(QStringLiteral(QUILLMERE_TEST_PROGRAM_PATH), stage + "/Quillmere");
        QFile::copy(QFileInfo(QStringLiteral(QUILLMERE_VENDOR_LIBRARY_PATH)).canonicalFilePath(),
                    stage + "/libvendor.so");
        writeFile(stage + "/Main.qml", "import QtQuick\nItem {}\n");
        // Has to come before the tool runs: the package carries this signature as
        // libvendor.so.p7s, and cases below rely on the vendor being its signer.
        ASSERT_TRUE(sign(stage + "/libvendor.so", signer("vendor")));
        smallPackage_ = folder.filePath("packages/small.zip");
        const ToolRun run =
            runPackageTool({"--add", stage + "/Quillmere", "--add", stage + "/libvendor.so", "--add",
                            stage + "/Main.qml", "--updater", QUILLMERE_TEST_UPDATER_PATH, "--out", smallPackage_});
        ASSERT_TRUE(run.succeeded) << run.output.toStdString();
        // Read once; the cases work on copies of this vector, so a change in one does not reach
        // the next.
        smallEntries_ = readPackage(smallPackage_);
        ASSERT_FALSE(smallEntries_.empty());
    }

    static void TearDownTestSuite() {
        // TMPDIR points into work_, so it is unset before that folder is deleted.
        qunsetenv("TMPDIR");
        work_.reset();
    }

    static QString workPath(const QString& name) { return QDir(work_->path()).filePath(name); }

    // Folders and hidden files are listed too, so an empty folder left behind is noticed. Sorted
    // because QDirIterator promises no order and the lists are compared as a whole.
    static QStringList filesUnder(const QString& path) {
        QStringList files;
        QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) files.append(it.next());
        files.sort();
        return files;
    }

    // Verifies and checks that the call left nothing behind anywhere in the work folder.
    static QString verifyLeavingNothing(const QString& package, const QString& version) {
        const QStringList before = filesUnder(work_->path());
        const QString result = UpdatePackageVerifier::verifyPackage(package, version, QString());
        // tmp has to be empty and not merely unchanged; the second check covers the rest of the
        // work folder, the package itself included.
        EXPECT_EQ(filesUnder(workPath("tmp")), QStringList());
        EXPECT_EQ(filesUnder(work_->path()), before);
        return result;
    }

    static inline std::unique_ptr<QTemporaryDir> work_;
    static inline QString smallPackage_;
    static inline std::vector<ZipEntry> smallEntries_;
};

TEST_F(UpdatePackageVerifierTest, AcceptsThePackageTheToolBuildsFromTheBuild) {
    const QString package = workPath("packages/Quillmere-full.zip");
    const QString feed = workPath("packages/releases.json");
    const ToolRun run = runPackageTool({"--add", QUILLMERE_PROGRAM_PATH, "--add", QUILLMERE_HELPER_PATH, "--add",
                                        QUILLMERE_WIREGUARD_GO_PATH, "--out", package, "--feed", feed});
    ASSERT_TRUE(run.succeeded) << run.output.toStdString();
    // A missing key gives an empty value in Qt's JSON classes and not a crash, so a malformed feed
    // shows up in the comparisons below.
    const QJsonObject asset = QJsonDocument::fromJson(readFile(feed))["Assets"].toArray().at(0).toObject();
    EXPECT_EQ(asset["FileName"].toString(), "Quillmere-full.zip");
    EXPECT_EQ(asset["Size"].toInteger(), QFileInfo(package).size());
    EXPECT_EQ(asset["Version"].toString(), QStringLiteral(QUILLMERE_PRODUCT_VERSION));

    // Uses the version the feed lists, so the tool's feed and the program's signed version have to
    // agree for the package to pass.
    EXPECT_EQ(verifyLeavingNothing(package, asset["Version"].toString()), QString());
    QFile::remove(package);
    QFile::remove(feed);
}

TEST_F(UpdatePackageVerifierTest, AcceptsTheSmallPackageWithItsUpdaterAndVendorLibrary) {
    EXPECT_EQ(verifyLeavingNothing(smallPackage_, kTestProgramVersion), QString());
}

TEST_F(UpdatePackageVerifierTest, RefusesAPackageWithoutAFeedVersionUnread) {
    // none.zip does not exist, so getting this reason and not one about opening the file shows
    // that the version is looked at first.
    EXPECT_EQ(verifyLeavingNothing(workPath("packages/none.zip"), QString()), "the feed lists no version for it");
}

// The maker's updater of this build's version or a later one may replace the running one; an older one may not.
TEST_F(UpdatePackageVerifierTest, TakesTheMakersUpdaterNotOlderThanTheRunningOne) {
    struct Case {
        const char* what;
        QString updater;
        QString reason;
    };
    // The test program stands in as the later updater, since it carries a later version than the
    // product. The vendor's library is a valid image without a product version, which must be
    // refused and not taken as old or new.
    const Case cases[] = {
        {"this build's version", QUILLMERE_TEST_UPDATER_PATH, QString()},
        {"a later version", QUILLMERE_TEST_PROGRAM_PATH, QString()},
        {"an older version", QUILLMERE_TEST_OLD_UPDATER_PATH,
         QStringLiteral("Update: it is updater version 0.0.0.1, older than %1, the version running, so it may not be "
                        "installed as Update")
             .arg(QStringLiteral(QUILLMERE_PRODUCT_VERSION))},
        {"no version note", QFileInfo(QStringLiteral(QUILLMERE_VENDOR_LIBRARY_PATH)).canonicalFilePath(),
         "Update: it has no product version, so it is not an updater this app knows"},
    };
    const QString package = workPath("packages/other-updater.zip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run =
            runPackageTool({"--add", QUILLMERE_TEST_PROGRAM_PATH, "--updater", c.updater, "--out", package});
        ASSERT_TRUE(run.succeeded) << run.output.toStdString();
        EXPECT_EQ(verifyLeavingNothing(package, kTestProgramVersion), c.reason);
        QFile::remove(package);
    }
}

// Changes made to the tool's small package before it is written again.
using EntriesChange = std::function<void(std::vector<ZipEntry>&)>;
using BytesChange = std::function<void(BuiltZip&)>;

// The reference points into the vector, so it ends with the next push_back or erase. An unknown
// name throws, which googletest reports as a failure of the running test, so a misspelt name
// cannot quietly leave a package unchanged.
ZipEntry& entryNamed(std::vector<ZipEntry>& entries, const QString& name) {
    for (ZipEntry& entry : entries) {
        if (entry.name == name) return entry;
    }
    throw std::runtime_error("no entry " + name.toStdString());
}

// Unlike entryNamed it does not complain about a name that is absent.
EntriesChange removeEntry(const QString& name) {
    return [name](std::vector<ZipEntry>& entries) {
        std::erase_if(entries, [&](const ZipEntry& entry) { return entry.name == name; });
    };
}

// Does not touch the signed list. A file added under lib/app/ is therefore unlisted, and the cases
// that expect a reason about its name show that names are judged before the list.
EntriesChange addEntry(const QString& name, const QByteArray& data = "data") {
    return [name, data](std::vector<ZipEntry>& entries) {
        ZipEntry entry;
        entry.name = name;
        entry.data = data;
        entries.push_back(entry);
    };
}

// Works on the entry before buildZip runs, so sizes and CRC fit the changed data unless the change
// sets the listed ones itself. The signed list is left as it was.
EntriesChange changeEntry(const QString& name, std::function<void(ZipEntry&)> change) {
    return [name, change](std::vector<ZipEntry>& entries) { change(entryNamed(entries, name)); };
}

// Writes the list of files anew for the entries under lib/app/ and signs it with the maker's certificate.
void relist(std::vector<ZipEntry>& entries) {
    QByteArray list;
    for (const ZipEntry& entry : entries) {
        if (!entry.name.startsWith("lib/app/")) continue;
        list += QCryptographicHash::hash(entry.data, QCryptographicHash::Sha256).toHex() + "  " +
                QByteArray::number(entry.data.size()) + "  " + entry.name.toLatin1() + "\n";
    }
    // Deleted on return, before the package is verified, so it does not upset the check for an
    // empty tmp.
    QTemporaryDir folder;
    const QString path = folder.filePath("files-with-sizes.sha256");
    writeFile(path, list);
    if (!sign(path, signer("maker"))) throw std::runtime_error("openssl could not sign");
    entryNamed(entries, "files-with-sizes.sha256").data = list;
    entryNamed(entries, "files-with-sizes.sha256.p7s").data = readFile(path + ".p7s");
}

// Signs the entry's data anew with one of the lab's certificates; a file the package installs is listed anew.
EntriesChange resign(const QString& name, const QString& signerName) {
    // A new .p7s under lib/app/ changes a listed file, so the list has to follow or it would be
    // what refuses the package. Signing the list itself must not lead to relist, which would put
    // the maker's signature back over the one just made.
    return [name, signerName](std::vector<ZipEntry>& entries) {
        QTemporaryDir folder;
        const QString path = folder.filePath("signed");
        writeFile(path, entryNamed(entries, name).data);
        if (!sign(path, signer(signerName))) throw std::runtime_error("openssl could not sign");
        entryNamed(entries, name + ".p7s").data = readFile(path + ".p7s");
        if (name.startsWith("lib/app/")) relist(entries);
    };
}

// Removes an installed file and lists the package anew.
EntriesChange unlist(const QString& name) {
    // The list is made after the removal, so the package is consistent and only the absence of the
    // file can be reported.
    return [name](std::vector<ZipEntry>& entries) {
        removeEntry(name)(entries);
        relist(entries);
    };
}

// Changes an installed file and lists it anew, so that what refuses it is not the list.
EntriesChange changeListed(const QString& name, std::function<void(ZipEntry&)> change) {
    // The file's own .p7s stays as it was, so its signature no longer fits the new bytes although
    // the list does.
    return [name, change](std::vector<ZipEntry>& entries) {
        change(entryNamed(entries, name));
        relist(entries);
    };
}

// changeEntries runs before the zip is built and changeBytes on the finished bytes. Either may be
// left empty; a case that gives neither tests the version alone.
struct RefusedPackage {
    const char* fault;
    EntriesChange changeEntries;
    BytesChange changeBytes;
    QString reason;
    QString version = kTestProgramVersion;
};

void PrintTo(const RefusedPackage& package, std::ostream* out) { *out << package.fault; }

// Taking the parameter through WithParamInterface leaves the fixture as the base class, so the
// shared package and verifyLeavingNothing can be used here.
class RefusedPackageTest : public UpdatePackageVerifierTest, public ::testing::WithParamInterface<RefusedPackage> {};

TEST_P(RefusedPackageTest, GivesItsReasonAndLeavesNothing) {
    std::vector<ZipEntry> entries = smallEntries_;
    // Calling an empty std::function throws, hence the checks before both changes.
    if (GetParam().changeEntries) GetParam().changeEntries(entries);
    BuiltZip zip = buildZip(entries);
    if (GetParam().changeBytes) GetParam().changeBytes(zip);
    const QString package = workPath("packages/refused.zip");
    ASSERT_TRUE(writeFile(package, zip.bytes));
    EXPECT_EQ(verifyLeavingNothing(package, GetParam().version), GetParam().reason);
    QFile::remove(package);
}

// A reason tells which check refused the package, so the table also fixes their order. For images
// the list is made to fit, which leaves the signature as the fault; names and the zip structure
// are judged before the list. The text and hex code after "its signature is not valid:" are
// OpenSSL's own.
const RefusedPackage kRefusedPackages[] = {
    {"unsigned image", unlist("lib/app/Quillmere.p7s"), {}, "Quillmere: it is not signed"},
    {"image signed under another root",
     resign("lib/app/Quillmere", "foreign-maker"),
     {},
     "Quillmere: its signature is not valid: self-signed certificate in certificate chain (0x00000013)"},
    {"leaf without the maker's key usage",
     resign("lib/app/Quillmere", "without-usage"),
     {},
     "Quillmere is signed by 'Ombrel', which is not the maker"},
    {"image signed by a leaf the maker's root revoked, without a CRL",
     resign("lib/app/Quillmere", "revoked"),
     {},
     "Quillmere: its signer's certificate is revoked"},
    {"program signed by a library vendor",
     resign("lib/app/Quillmere", "vendor"),
     {},
     "Quillmere is signed by 'The Qt Company Oy', which is not the maker"},
    {"own program that reads as a library, signed by a library vendor",
     [](std::vector<ZipEntry>& entries) {
         // addEntry copies the data into its closure before push_back runs, so a vector that moves
         // its entries does no harm to the reference from entryNamed. The library and its
         // signature pass under their own name; under the name of one of the app's programs the
         // same bytes need the maker's signature.
         addEntry("lib/app/QuillmereHelper", entryNamed(entries, "lib/app/libvendor.so").data)(entries);
         addEntry("lib/app/QuillmereHelper.p7s", entryNamed(entries, "lib/app/libvendor.so.p7s").data)(entries);
         relist(entries);
     },
     {},
     "QuillmereHelper is signed by 'The Qt Company Oy', which is not the maker"},
    {"library signed by an unlisted vendor",
     resign("lib/app/libvendor.so", "unlisted-vendor"),
     {},
     "libvendor.so is signed by 'Unlisted Tools Ltd', which is neither Ombrel nor a vendor of a library the app "
     "ships"},
    {"image changed after signing",
     changeListed("lib/app/Quillmere", [](ZipEntry& e) { e.data[e.data.size() / 2] ^= 1; }),
     {},
     "Quillmere: its signature is not valid: content verify error (0x1700006d)"},
    {"data file changed after signing",
     changeEntry("lib/app/Main.qml", [](ZipEntry& e) { e.data[0] = 'X'; }),
     {},
     "'lib/app/Main.qml' differs from its signed list of files"},
    {"file the signed list does not name",
     addEntry("lib/app/extra.qml"),
     {},
     "'lib/app/extra.qml' is not in its signed list of files"},
    {"no signed list of files", removeEntry("files-with-sizes.sha256"), {}, "it has no signed list of its files"},
    {"only the list without sizes of the updaters from before",
     [](std::vector<ZipEntry>& entries) {
         // files.sha256 and its signature stay in the package, and the verifier must not fall back
         // on them.
         removeEntry("files-with-sizes.sha256")(entries);
         removeEntry("files-with-sizes.sha256.p7s")(entries);
     },
     {},
     "it has no signed list of its files"},
    {"list of files signed without the maker's usage",
     resign("files-with-sizes.sha256", "without-usage"),
     {},
     "its list of files is signed by 'Ombrel', which is not the maker"},
    {"list of files changed after signing",
     changeEntry("files-with-sizes.sha256", [](ZipEntry& e) { e.data.append('\n'); }),
     {},
     "its list of files: its signature is not valid: content verify error (0x1700006d)"},
    {"version the feed does not list",
     {},
     {},
     "the feed lists it as version 2.0.1.0, but its Quillmere is signed as version 2.0.1",
     "2.0.1.0"},
    {"no program", unlist("lib/app/Quillmere"), {}, "it has no Quillmere"},
    {"entry in another library folder",
     addEntry("lib/net45/x.so"),
     {},
     "it would install 'lib/net45/x.so', which is not in lib/app/"},
    {"lib/app/ deeper in a name",
     addEntry("content/lib/app/x.so"),
     {},
     "it would install 'content/lib/app/x.so', which is not in lib/app/"},
    {"qt.conf",
     addEntry("lib/app/plugins/QT.CONF"),
     {},
     "it would install 'plugins/QT.CONF', which changes what code Linux or Qt loads"},
    {"ld.so preload",
     addEntry("lib/app/ld.so.preload"),
     {},
     "it would install 'ld.so.preload', which changes what code Linux or Qt loads"},
    {"ld.so configuration",
     addEntry("lib/app/etc/ld.so.conf.d/x.conf"),
     {},
     "it would install 'etc/ld.so.conf.d/x.conf', which changes what code Linux or Qt loads"},
    {"link",
     addEntry("lib/app/libqt.so.__symlink", "libqt.so.6"),
     {},
     "it holds a symbolic link, 'lib/app/libqt.so.__symlink', which a Windows package never does"},
    {"malformed link",
     addEntry("lib/app/libqt.so__symlink", "libqt.so.6"),
     {},
     "'lib/app/libqt.so__symlink' is not a valid symbolic link entry"},
    {"two names differing only in case",
     addEntry("lib/app/quillmere"),
     {},
     "it has two entries named 'lib/app/quillmere' (or names differing only by case)"},
    {"path traversal",
     addEntry("lib/app/../../../escape"),
     {},
     "the entry 'lib/app/../../../escape' is not a valid path"},
    {"absolute path", addEntry("/tmp/escape"), {}, "the entry '/tmp/escape' is not a valid path"},
    {"backslash traversal",
     addEntry("lib/app/..\\..\\escape"),
     {},
     "the entry 'lib/app/..\\..\\escape' has a character that is not allowed in a name"},
    {"overlapping entries",
     changeEntry("files-with-sizes.sha256",
                 [](ZipEntry& e) {
                     // Stored with both sizes equal, so the check for stored entries passes. One
                     // byte more than the data reaches into the local header of the next entry,
                     // which has to be the list's signature for this reason to come out.
                     e.deflate = false;
                     e.listedCompressedSize = e.listedUncompressedSize = std::uint32_t(e.data.size() + 1);
                 }),
     {},
     "the entries 'files-with-sizes.sha256' and 'files-with-sizes.sha256.p7s' overlap"},
    {"zip bomb",
     changeEntry("lib/app/Main.qml",
                 [](ZipEntry& e) {
                     // 32 MiB of deflated spaces behind the listed size and CRC of the small file.
                     e.listedUncompressedSize = std::uint32_t(e.data.size());
                     // Size and CRC are taken while the data is still the small file; after the
                     // append they would describe the 32 MiB and there would be no fault.
                     e.listedCrc = crcOf(e.data);
                     e.data.append(QByteArray(32 << 20, ' '));
                 }),
     {},
     "'lib/app/Main.qml' unpacks to more than its listed size"},
    {"more than 4 GB in total",
     [](std::vector<ZipEntry>& entries) {
         // Two entries of 2 GiB make exactly 4 GiB, which the reader accepts; the other entries of
         // the package take the total over it.
         entryNamed(entries, "lib/app/Main.qml").listedUncompressedSize = kTwoGiB;
         entryNamed(entries, "lib/app/Quillmere").listedUncompressedSize = kTwoGiB;
     },
     {},
     "it unpacks to more than 4 GB"},
    {"wrong CRC",
     changeEntry("lib/app/Main.qml", [](ZipEntry& e) { e.listedCrc = 0xdeadbeef; }),
     {},
     "'lib/app/Main.qml' fails its CRC-32"},
    {"truncated file",
     {},
     [](BuiltZip& zip) { zip.bytes.chop(100); },
     "it does not end with a zip end record (or it has an archive comment)"},
    {"bytes after the end record",
     {},
     [](BuiltZip& zip) { zip.bytes.append("trailer"); },
     "it does not end with a zip end record (or it has an archive comment)"},
    {"end record away from its central directory",
     {},
     [](BuiltZip& zip) { zip.bytes.insert(zip.endRecordOffset, QByteArray(64, '\0')); },
     "its central directory does not end where its end record starts"},
};

// The fault becomes the last part of the test's name, so "ld.so preload" runs as
// Verifier/RefusedPackageTest.GivesItsReasonAndLeavesNothing/ld_so_preload.
INSTANTIATE_TEST_SUITE_P(Verifier, RefusedPackageTest, ::testing::ValuesIn(kRefusedPackages), [](const auto& info) {
    QString name = QString::fromLatin1(info.param.fault);
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
    return name.toStdString();
});

// Nothing but the list of files is written before the list is found signed and naming every entry: a package
// from the feed that is not the maker's cannot fill the disk however far it unpacks.
TEST_F(UpdatePackageVerifierTest, APackageIsUnpackedOnlyAfterItsSignedListNamesEveryEntry) {
    struct Case {
        const char* fault;
        EntriesChange change;
        QString reason;
    };
    const Case cases[] = {
        {"list signed without the maker's usage", resign("files-with-sizes.sha256", "without-usage"),
         "its list of files is signed by 'Ombrel', which is not the maker"},
        {"entry the list does not name", [](std::vector<ZipEntry>&) {},
         "'lib/app/big.dat' is not in its signed list of files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<ZipEntry> entries = smallEntries_;
        // 64 << 20 is 64 MiB of zeros, which deflate to little. The entry is added without relist,
        // so it is unlisted in both cases and the second one needs no further change; in the
        // first, the signer of the list is judged before its contents.
        addEntry("lib/app/big.dat", QByteArray(64 << 20, '\0'))(entries);
        c.change(entries);
        const QString package = workPath("packages/unpacked-first.zip");
        ASSERT_TRUE(writeFile(package, buildZip(entries).bytes));
        // Lies in "tmp" through TMPDIR. That is fine here because unpack is called directly and
        // not through verifyLeavingNothing.
        QTemporaryDir destination;
        UpdatePackageVerifier::detail::UnpackedPackage unpacked;
        EXPECT_EQ(UpdatePackageVerifier::detail::unpack(package, destination.path(), unpacked, {}), c.reason);
        // The list and its signature have to be on disk to be checked. Neither big.dat nor the
        // files that are listed may have been written by then.
        EXPECT_EQ(filesUnder(destination.path()),
                  (QStringList{destination.filePath("files-with-sizes.sha256"),
                               destination.filePath("files-with-sizes.sha256.p7s")}));
        QFile::remove(package);
    }
}

// The list is the maker's, but an entry is not what it lists: unpacking stops at the listed size, so a package
// that pads a file with a gigabyte of zeros writes no more than the file's listed bytes.
TEST_F(UpdatePackageVerifierTest, AnEntryIsUnpackedNoFurtherThanItsListedSizeAndMustHaveItsListedDigest) {
    struct Case {
        const char* fault;
        std::function<void(ZipEntry&)> change;
        QString reason;
    };
    // Too much data is noticed as soon as it passes the listed size. Wrong or missing bytes show
    // only in the digest at the end of the entry, so both of those give the same reason.
    const Case cases[] = {
        {"padded with zeros", [](ZipEntry& e) { e.data.append(QByteArray(64 << 20, '\0')); },
         "'lib/app/Main.qml' is larger than its signed list of files says"},
        {"other bytes of the listed size", [](ZipEntry& e) { e.data[0] = e.data[0] ^ 1; },
         "'lib/app/Main.qml' differs from its signed list of files"},
        {"shorter than listed", [](ZipEntry& e) { e.data.chop(1); },
         "'lib/app/Main.qml' differs from its signed list of files"},
    };
    std::vector<ZipEntry> listedEntries = smallEntries_;
    // Taken from the unchanged package, whose signed list was made for this size.
    const qint64 listedSize = entryNamed(listedEntries, "lib/app/Main.qml").data.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<ZipEntry> entries = smallEntries_;
        // relist is not called, so the list stays valid and signed while buildZip gives the
        // changed data a fitting size and CRC. What refuses the entry can then only be the list.
        c.change(entryNamed(entries, "lib/app/Main.qml"));
        const QString package = workPath("packages/not-as-listed.zip");
        ASSERT_TRUE(writeFile(package, buildZip(entries).bytes));
        QTemporaryDir destination;
        UpdatePackageVerifier::detail::UnpackedPackage unpacked;
        EXPECT_EQ(UpdatePackageVerifier::detail::unpack(package, destination.path(), unpacked, {}), c.reason);
        // QFileInfo gives 0 for a file that does not exist, so this holds whether unpack removes
        // the partial file or leaves it.
        EXPECT_LE(QFileInfo(destination.filePath("current/Main.qml")).size(), listedSize);
        QFile::remove(package);
    }
}

// The updaters installed before sizes were listed read only files.sha256: each package still carries it, naming
// every installed file with its digest, signed by the maker.
TEST_F(UpdatePackageVerifierTest, ThePackageKeepsTheListWithoutSizesThatEarlierUpdatersRead) {
    std::vector<ZipEntry> entries = smallEntries_;
    QByteArray expected;
    for (const ZipEntry& entry : entries) {
        if (!entry.name.startsWith("lib/app/")) continue;
        // The same line as in relist without the size: digest, two spaces, name. The comparison
        // below is byte for byte, so the order of the lines has to be that of the entries in the
        // package.
        expected += QCryptographicHash::hash(entry.data, QCryptographicHash::Sha256).toHex() + "  " +
                    entry.name.toLatin1() + "\n";
    }
    EXPECT_EQ(entryNamed(entries, "files.sha256").data, expected);
    QTemporaryDir folder;
    ASSERT_TRUE(writeFile(folder.filePath("files.sha256"), expected));
    ASSERT_TRUE(writeFile(folder.filePath("files.sha256.p7s"), entryNamed(entries, "files.sha256.p7s").data));
    // Takes the path of the signed file and finds the signature beside it under the same name with
    // ".p7s", so both files have to be written first. An empty error means the signature fits; who
    // signed is a separate answer, checked through signedByMaker.
    const auto signature = UpdatePackageVerifier::detail::checkSignature(folder.filePath("files.sha256"), {});
    EXPECT_EQ(signature.error, QString());
    EXPECT_TRUE(signature.signedByMaker);
}

}  // namespace
