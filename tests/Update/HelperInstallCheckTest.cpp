// Which helper and WireGuard program an elevated install takes from the program's folder: copies read once,
// from a per-user install only ones the maker signed, with the lab signing CA.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <thread>

#include "RevocationLab.h"
#include "Update/HelperInstallCheck.h"
#include "UpdatePackageLab.h"

namespace {

const QStringList kShippedNames = {"QuillmereHelper", "quillmere-wireguard-go"};

QString stage(HelperInstallFiles& files, const QString& folder) {
    return files.stage(folder, kShippedNames[0], kShippedNames[1]);
}

// A program folder: ROOT/current/ with the updater beside it (a per-user install), or a build folder.
class ProgramFolder {
public:
    explicit ProgramFolder(bool perUserInstall) {
        folder_ = root_.filePath(perUserInstall ? "current" : "bin");
        QDir().mkpath(folder_);
        if (perUserInstall) QFile::copy(QUILLMERE_TEST_UPDATER_PATH, root_.filePath("Update"));
    }
    QString path() const { return folder_; }
    QString file(const QString& name) const { return folder_ + "/" + name; }
    // A file beside current/, where an update keeps the revocation list in force.
    QString besideProgramFolder(const QString& name) const { return root_.filePath(name); }
    // The test program under that name, signed by the named lab certificate (empty: unsigned).
    bool ship(const QString& name, const QString& signer) const {
        if (!QFile::copy(QUILLMERE_TEST_PROGRAM_PATH, file(name))) return false;
        return signer.isEmpty() || UpdatePackageLab::sign(file(name), UpdatePackageLab::signer(signer));
    }

private:
    QTemporaryDir root_;
    QString folder_;
};

TEST(HelperInstallCheckTest, FromAPerUserInstallTheHelperAndItsWireGuardProgramNeedTheMakersSignature) {
    struct Case {
        const char* name;
        bool perUserInstall;
        const char* helperSigner;     // empty: unsigned
        const char* wireGuardSigner;  // empty: unsigned
        const char* refusal;          // empty: installed
    };
    const Case cases[] = {
        {"both signed by the maker", true, "maker", "maker", ""},
        {"unsigned helper", true, "", "maker", "QuillmereHelper: it is not signed"},
        {"unsigned WireGuard program", true, "maker", "", "quillmere-wireguard-go: it is not signed"},
        {"helper signed without the maker's usage", true, "without-usage", "maker",
         "QuillmereHelper: it is signed by 'Ombrel', which is not the maker"},
        {"WireGuard program signed by a library vendor", true, "maker", "vendor",
         "quillmere-wireguard-go: it is signed by 'The Qt Company Oy', which is not the maker"},
        {"helper signed under a foreign root", true, "foreign-maker", "maker",
         "QuillmereHelper: its signature is not valid"},
        {"helper signed by a leaf the maker's root revoked", true, "revoked", "maker",
         "QuillmereHelper: its signer's certificate is revoked"},
        {"unsigned, from a build folder", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramFolder folder(c.perUserInstall);
        ASSERT_TRUE(folder.ship("QuillmereHelper", c.helperSigner));
        ASSERT_TRUE(folder.ship("quillmere-wireguard-go", c.wireGuardSigner));
        HelperInstallFiles files;
        ASSERT_EQ(stage(files, folder.path()), QString());
        const QString refusal = files.checkMayBeInstalled(QString(), QString());
        if (*c.refusal) {
            EXPECT_TRUE(refusal.startsWith("Refusing to install " + folder.path() + "/")) << refusal.toStdString();
            EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
        } else {
            EXPECT_EQ(refusal, QString());
            EXPECT_EQ(UpdatePackageLab::readFile(files.stagedPath("QuillmereHelper")),
                      UpdatePackageLab::readFile(folder.file("QuillmereHelper")));
        }
    }
}

TEST(HelperInstallCheckTest, ASignedHelperOlderThanTheInstalledOneIsRefused) {
    QTemporaryDir machine;
    const QString installed = machine.filePath("QuillmereHelper");
    ASSERT_TRUE(QFile::copy(QUILLMERE_TEST_PROGRAM_PATH, installed));  // version 2.0.1
    struct Case {
        const char* name;
        const char* shipped;
        const char* refusal;
    };
    const Case cases[] = {
        {"the same version", QUILLMERE_TEST_PROGRAM_PATH, ""},
        {"an older version", QUILLMERE_PREVIOUS_PROGRAM_PATH,
         "it is version 2.0.0, older than the installed helper's 2.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramFolder folder(true);
        ASSERT_TRUE(QFile::copy(c.shipped, folder.file("QuillmereHelper")));
        ASSERT_TRUE(UpdatePackageLab::sign(folder.file("QuillmereHelper"), UpdatePackageLab::signer("maker")));
        HelperInstallFiles files;
        ASSERT_EQ(stage(files, folder.path()), QString());
        const QString refusal = files.checkMayBeInstalled(installed, QString());
        EXPECT_EQ(refusal.isEmpty(), !*c.refusal) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
    }
}

TEST(HelperInstallCheckTest, ALinkOrAFifoInThePlaceOfAShippedFileIsNeverRead) {
    const ProgramFolder folder(true);
    ASSERT_TRUE(folder.ship("QuillmereHelper", "maker"));
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "fifo" : "link");
        QFile::remove(folder.file("quillmere-wireguard-go"));
        if (fifo) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(folder.file("quillmere-wireguard-go")).constData(), 0600), 0);
        } else {
            ASSERT_TRUE(QFile::link(folder.file("QuillmereHelper"), folder.file("quillmere-wireguard-go")));
        }
        HelperInstallFiles files;
        const QString error = stage(files, folder.path());
        EXPECT_TRUE(error.contains("quillmere-wireguard-go")) << error.toStdString();
    }
}

// A newer list that an update brought to the install counts for the install and is kept for root, where it
// counts for every later install; a list the maker's root did not sign stops the install.
TEST(HelperInstallCheckTest, ARevocationListFromTheInstallIsKeptForRootAndRefusesWhatItRevokes) {
    RevocationLab lab;
    const UpdatePackageLab::Signer leaf = lab.makeLeaf("helper-signer");
    const QString revoking = lab.makeList(2, {"helper-signer"});
    const QString older = lab.makeList(1, {});
    const QString impostor = lab.makeList(3, {}, RevocationLab::Issuer::Impostor);
    ASSERT_EQ(lab.error(), QString());
    QTemporaryDir rootOnlyState;
    const QString kept = rootOnlyState.filePath("revocation.crl");

    struct Case {
        const char* name;
        bool helperSignedByLeaf;  // else by the maker's own leaf
        QString listInInstall;    // empty: none
        const char* refusal;      // empty: installed
        QString keptAfter;        // the list kept for root afterwards; empty: none
    };
    const Case cases[] = {
        {"the leaf is good without a list", true, {}, "", {}},
        {"the install's list revokes the helper's signer", true, revoking, "its signer's certificate is revoked", {}},
        {"a helper of another signer keeps the list", false, revoking, "", revoking},
        {"the kept list counts without the install's", true, {}, "its signer's certificate is revoked", revoking},
        {"an older list in the install changes nothing", true, older, "its signer's certificate is revoked", revoking},
        {"a list the root did not sign", false, impostor, "is refused: it is not signed by the maker's root", revoking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramFolder folder(true);
        ASSERT_TRUE(QFile::copy(QUILLMERE_TEST_PROGRAM_PATH, folder.file("QuillmereHelper")));
        ASSERT_TRUE(UpdatePackageLab::sign(folder.file("QuillmereHelper"),
                                           c.helperSignedByLeaf ? leaf : UpdatePackageLab::signer("maker")));
        if (!c.listInInstall.isEmpty()) {
            ASSERT_TRUE(UpdatePackageLab::writeFile(folder.besideProgramFolder("revocation.crl"),
                                                    RevocationLab::shipped(c.listInInstall)));
        }
        HelperInstallFiles files;
        ASSERT_EQ(stage(files, folder.path()), QString());
        const QString refusal = files.checkMayBeInstalled(QString(), kept);
        EXPECT_EQ(refusal.isEmpty(), !*c.refusal) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
        if (refusal.isEmpty()) EXPECT_EQ(files.keepRevocationList(kept), QString());
        EXPECT_EQ(UpdatePackageLab::readFile(kept),
                  c.keptAfter.isEmpty() ? QByteArray() : RevocationLab::shipped(c.keptAfter));
    }
}

// A process of the user keeps putting an unsigned program (with the signed one's signature) in the place of the
// helper and the WireGuard program while the install reads them: whatever passes the check is the signed file.
TEST(HelperInstallCheckTest, SwappingTheShippedFilesDuringTheInstallNeverGetsAnUnsignedOneAccepted) {
    namespace fs = std::filesystem;
    const ProgramFolder folder(true);
    QTemporaryDir spare;
    for (const QString& name : kShippedNames) {
        ASSERT_TRUE(folder.ship(name, "maker"));
        ASSERT_TRUE(QFile::copy(folder.file(name), spare.filePath(name + ".signed")));
        QByteArray unsigned_ = UpdatePackageLab::readFile(folder.file(name));
        unsigned_.append("not the maker's");
        ASSERT_TRUE(UpdatePackageLab::writeFile(spare.filePath(name + ".unsigned"), unsigned_));
    }
    const QByteArray signedHelper = UpdatePackageLab::readFile(spare.filePath("QuillmereHelper.signed"));
    const QByteArray signedWireGuard = UpdatePackageLab::readFile(spare.filePath("quillmere-wireguard-go.signed"));

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string from = spare.path().toStdString() + "/";
        const std::string into = folder.path().toStdString() + "/";
        for (std::uint64_t round = 0; !stop; ++round) {
            for (const QString& name : kShippedNames) {
                const std::string kind = round % 2 == 0 ? ".unsigned" : ".signed";
                const std::string temporary = into + "." + name.toStdString();
                std::error_code ignored;
                fs::remove(temporary, ignored);
                fs::create_hard_link(from + name.toStdString() + kind, temporary, ignored);
                fs::rename(temporary, into + name.toStdString(), ignored);
            }
        }
    });
    int accepted = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        HelperInstallFiles files;
        if (!stage(files, folder.path()).isEmpty() || !files.checkMayBeInstalled(QString(), QString()).isEmpty())
            continue;
        ++accepted;
        EXPECT_EQ(UpdatePackageLab::readFile(files.stagedPath("QuillmereHelper")), signedHelper);
        EXPECT_EQ(UpdatePackageLab::readFile(files.stagedPath("quillmere-wireguard-go")), signedWireGuard);
    }
    stop = true;
    swapper.join();
    RecordProperty("accepted", accepted);
}

}  // namespace
