// Which helper and WireGuard program an elevated install takes from the program's folder: copies read once,
// from a per-user install only ones the maker signed, with the lab signing CA.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "RevocationLab.h"
#include "Update/HelperInstallCheck.h"
#include "UpdatePackageLab.h"
#include "support/Nobody.h"

namespace {

const QStringList kShippedNames = {"QuillmereHelper", "quillmere-wireguard-go"};

// An install's check with a root-only state of its own, where it stages its copies.
struct StagedInstall {
    QTemporaryDir state;
    HelperInstallFiles files{state.filePath("staging")};

    QString stage(const QString& folder, const QString& installedHelper = QString(),
                  const QString& keptRevocationList = QString()) {
        return files.stage(folder, kShippedNames[0], kShippedNames.mid(1), installedHelper, keptRevocationList);
    }
};

// A program folder: ROOT/current/ with the updater beside it (a per-user install), or a build folder; the user's
// (nobody's), or root's alone.
class ProgramFolder {
public:
    enum class Kind { PerUserInstall, PerUserInstallWithoutUpdater, UsersBuildFolder, RootsBuildFolder };

    explicit ProgramFolder(Kind kind = Kind::PerUserInstall) {
        const bool install = kind == Kind::PerUserInstall || kind == Kind::PerUserInstallWithoutUpdater;
        folder_ = root_.filePath(install ? "current" : "bin");
        QDir().mkpath(folder_);
        if (kind == Kind::PerUserInstall) QFile::copy(QUILLMERE_TEST_UPDATER_PATH, root_.filePath("Update"));
        if (kind != Kind::RootsBuildFolder) {
            EXPECT_EQ(
                ::chown(QFile::encodeName(root_.path()).constData(), QuillmereTest::kNobody, QuillmereTest::kNobody),
                0);
        }
    }
    QString path() const { return folder_; }
    QString file(const QString& name) const { return folder_ + "/" + name; }
    // A file beside current/, where an update keeps the revocation list in force.
    QString besideProgramFolder(const QString& name) const { return root_.filePath(name); }
    // source under that name, with a role note for each of roles.
    bool place(const QString& source, const QString& name, const QStringList& roles) const {
        if (!QFile::copy(source, file(name))) return false;
        for (const QString& role : roles) {
            if (!UpdatePackageLab::giveRole(file(name), role)) return false;
        }
        return true;
    }
    // The test program as the program of that name (or of the roles given), signed by the named lab certificate
    // (empty: unsigned).
    bool ship(const QString& name, const QString& signer, const std::optional<QStringList>& roles = {}) const {
        if (!place(QUILLMERE_TEST_PROGRAM_PATH, name, roles.value_or(QStringList{name}))) return false;
        return signer.isEmpty() || UpdatePackageLab::sign(file(name), UpdatePackageLab::signer(signer));
    }

private:
    QTemporaryDir root_;
    QString folder_;
};

using Kind = ProgramFolder::Kind;

// Whatever lies beside it and whoever owns it: deleting the updater of a per-user install, or shipping from a build
// folder of one's own or of root's, needs the maker's signature as much.
TEST(HelperInstallCheckTest, FromAnyFolderTheHelperAndItsWireGuardProgramNeedTheMakersSignature) {
    struct Case {
        const char* name;
        Kind kind;
        const char* helperSigner;     // empty: unsigned
        const char* wireGuardSigner;  // empty: unsigned
        const char* refusal;          // empty: installed
    };
    const Case cases[] = {
        {"both signed by the maker", Kind::PerUserInstall, "maker", "maker", ""},
        {"unsigned helper", Kind::PerUserInstall, "", "maker", "QuillmereHelper: it is not signed"},
        {"unsigned WireGuard program", Kind::PerUserInstall, "maker", "", "quillmere-wireguard-go: it is not signed"},
        {"helper signed without the maker's usage", Kind::PerUserInstall, "without-usage", "maker",
         "QuillmereHelper: it is signed by 'Ombrel', which is not the maker"},
        {"WireGuard program signed by a library vendor", Kind::PerUserInstall, "maker", "vendor",
         "quillmere-wireguard-go: it is signed by 'The Qt Company Oy', which is not the maker"},
        {"helper signed under a foreign root", Kind::PerUserInstall, "foreign-maker", "maker",
         "QuillmereHelper: its signature is not valid"},
        {"helper signed by a leaf the maker's root revoked", Kind::PerUserInstall, "revoked", "maker",
         "QuillmereHelper: its signer's certificate is revoked"},
        {"unsigned helper, the updater deleted", Kind::PerUserInstallWithoutUpdater, "", "maker",
         "QuillmereHelper: it is not signed"},
        {"unsigned WireGuard program, the updater deleted", Kind::PerUserInstallWithoutUpdater, "maker", "",
         "quillmere-wireguard-go: it is not signed"},
        {"unsigned, from the user's build folder", Kind::UsersBuildFolder, "", "", "QuillmereHelper: it is not signed"},
        {"signed, from the user's build folder", Kind::UsersBuildFolder, "maker", "maker", ""},
        {"unsigned, from root's build folder", Kind::RootsBuildFolder, "", "", "QuillmereHelper: it is not signed"},
        {"unsigned WireGuard program, from root's build folder", Kind::RootsBuildFolder, "maker", "",
         "quillmere-wireguard-go: it is not signed"},
        {"signed, from root's build folder", Kind::RootsBuildFolder, "maker", "maker", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramFolder folder(c.kind);
        ASSERT_TRUE(folder.ship("QuillmereHelper", c.helperSigner));
        ASSERT_TRUE(folder.ship("quillmere-wireguard-go", c.wireGuardSigner));
        StagedInstall install;
        const QString refusal = install.stage(folder.path());
        if (*c.refusal) {
            EXPECT_TRUE(refusal.startsWith("Refusing to install " + folder.path() + "/")) << refusal.toStdString();
            EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
        } else {
            EXPECT_EQ(refusal, QString());
            EXPECT_EQ(UpdatePackageLab::readFile(install.files.stagedPath("QuillmereHelper")),
                      UpdatePackageLab::readFile(folder.file("QuillmereHelper")));
        }
    }
}

// The maker signs each program for one role, which the signed bytes name: a signed file in another program's place
// (the desktop program, which every per-user install holds with its signature, as the helper or as root's
// installer) is refused, as is one that names no role or two.
TEST(HelperInstallCheckTest, ASignedFileIsTakenOnlyAsTheProgramItWasSignedAs) {
    const QString installer = QStringLiteral("quillmere-helper-installer");
    struct Case {
        const char* name;
        const char* shippedAs;
        QStringList roles;
        const char* refusal;  // empty: installed
    };
    const Case cases[] = {
        {"each as itself", "quillmere-helper-installer", {"quillmere-helper-installer"}, ""},
        {"the desktop program as the helper",
         "QuillmereHelper",
         {"Quillmere"},
         "QuillmereHelper: the maker signed it as Quillmere, not as QuillmereHelper"},
        {"the desktop program as the installer",
         "quillmere-helper-installer",
         {"Quillmere"},
         "quillmere-helper-installer: the maker signed it as Quillmere, not as quillmere-helper-installer"},
        {"the helper as the WireGuard program",
         "quillmere-wireguard-go",
         {"QuillmereHelper"},
         "quillmere-wireguard-go: the maker signed it as QuillmereHelper, not as quillmere-wireguard-go"},
        {"a program of no role as the helper",
         "QuillmereHelper",
         {},
         "QuillmereHelper: the maker signed it as no program of a known role"},
        {"a program of two roles as the installer",
         "quillmere-helper-installer",
         {"quillmere-helper-installer", "Quillmere"},
         "quillmere-helper-installer: the maker signed it as no program of a known role"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramFolder folder;
        for (const QString& name : kShippedNames + QStringList{installer}) {
            ASSERT_TRUE(folder.ship(name, "maker", name == QLatin1String(c.shippedAs) ? c.roles : QStringList{name}));
        }
        StagedInstall install;
        const QString refusal =
            install.files.stage(folder.path(), kShippedNames[0], kShippedNames.mid(1) + QStringList{installer}, {}, {});
        if (*c.refusal) {
            EXPECT_TRUE(refusal.startsWith("Refusing to install " + folder.path() + "/")) << refusal.toStdString();
            EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
        } else {
            EXPECT_EQ(refusal, QString());
        }
    }
}

// A signature is a few kilobytes: a huge one is refused by its size, neither read nor copied.
TEST(HelperInstallCheckTest, AHugeSignatureIsRefusedByItsSize) {
    const ProgramFolder folder;
    ASSERT_TRUE(folder.ship("QuillmereHelper", ""));
    const QByteArray signature = QFile::encodeName(folder.file("QuillmereHelper.p7s"));
    const int descriptor = ::open(signature.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::ftruncate(descriptor, off_t{512} << 20), 0);
    ::close(descriptor);
    StagedInstall install;
    const QString refusal = install.stage(folder.path());
    EXPECT_TRUE(refusal.contains("QuillmereHelper.p7s is larger than 1048576 bytes")) << refusal.toStdString();
    EXPECT_FALSE(QFile::exists(install.files.stagedPath("QuillmereHelper.p7s")));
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
        const ProgramFolder folder;
        ASSERT_TRUE(folder.place(c.shipped, "QuillmereHelper", {"QuillmereHelper"}));
        ASSERT_TRUE(UpdatePackageLab::sign(folder.file("QuillmereHelper"), UpdatePackageLab::signer("maker")));
        StagedInstall install;
        const QString refusal = install.stage(folder.path(), installed);
        EXPECT_EQ(refusal.isEmpty(), !*c.refusal) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
    }
}

TEST(HelperInstallCheckTest, ALinkOrAFifoInThePlaceOfAShippedFileIsNeverRead) {
    const ProgramFolder folder;
    ASSERT_TRUE(folder.ship("QuillmereHelper", "maker"));
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "fifo" : "link");
        QFile::remove(folder.file("quillmere-wireguard-go"));
        if (fifo) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(folder.file("quillmere-wireguard-go")).constData(), 0600), 0);
        } else {
            ASSERT_TRUE(QFile::link(folder.file("QuillmereHelper"), folder.file("quillmere-wireguard-go")));
        }
        StagedInstall install;
        const QString error = install.stage(folder.path());
        EXPECT_TRUE(error.contains("quillmere-wireguard-go")) << error.toStdString();
    }
}

// A second install given the first one's copies as its program folder: the copies lie in a folder of their own under
// the root-only state, which no other user can list or enter, so nobody can name them.
TEST(HelperInstallCheckTest, TheCopiesLieWhereNoOtherUserCanNameThem) {
    const ProgramFolder folder;
    for (const QString& name : kShippedNames) ASSERT_TRUE(folder.ship(name, "maker"));
    StagedInstall install;
    ASSERT_EQ(install.stage(folder.path()), QString());
    const QString staged = QFileInfo(install.files.stagedPath("QuillmereHelper")).path();
    const QString parent = install.state.filePath("staging");
    EXPECT_EQ(QFileInfo(staged).path(), parent) << staged.toStdString();
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(parent).constData(), &status), 0);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    if (::geteuid() != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        if (!QuillmereTest::becomeNobody()) ::_exit(2);
        // Named or listed, the copies stay out of reach.
        ::_exit(::opendir(QFile::encodeName(parent).constData()) == nullptr &&
                        ::access(QFile::encodeName(staged).constData(), F_OK) != 0
                    ? 0
                    : 1);
    }
    int exitStatus = -1;
    ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << "nobody reached " << staged.toStdString();
}

// A helper without the maker's signature is refused before anything shipped beside it is read: a companion that
// cannot be read (a FIFO) or is large never holds the refusal up.
TEST(HelperInstallCheckTest, AnUnsignedHelperIsRefusedBeforeItsCompanionsAreRead) {
    const ProgramFolder folder;
    ASSERT_TRUE(folder.ship("QuillmereHelper", ""));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.file("quillmere-wireguard-go")).constData(), 0600), 0);
    StagedInstall install;
    const QString refusal = install.stage(folder.path());
    EXPECT_TRUE(refusal.contains("QuillmereHelper: it is not signed")) << refusal.toStdString();
    EXPECT_FALSE(QFile::exists(install.files.stagedPath("quillmere-wireguard-go")));
}

// A newer list that an update brought to the install counts for the install and is kept for root, where it
// counts for every later install. A list that is no list of the maker's root, in the install or kept for root
// (another root's, garbled, emptied), counts as none: the pinned serials and the other list stay in force, a good
// list takes the damaged one's place, and the install's notes say what happened.
TEST(HelperInstallCheckTest, ARevocationListFromTheInstallIsKeptForRootAndRefusesWhatItRevokes) {
    RevocationLab lab;
    const UpdatePackageLab::Signer leaf = lab.makeLeaf("helper-signer");
    const QByteArray revoking = RevocationLab::shipped(lab.makeList(2, {"helper-signer"}));
    const QByteArray older = RevocationLab::shipped(lab.makeList(1, {}));
    const QByteArray impostor = RevocationLab::shipped(lab.makeList(3, {}, RevocationLab::Issuer::Impostor));
    ASSERT_EQ(lab.error(), QString());
    const QByteArray garbled = revoking.left(revoking.size() / 2) + "garbled";
    const QByteArray emptied;

    struct Case {
        const char* name;
        const char* helperSigner;  // "leaf": the leaf made here
        std::optional<QByteArray> listInInstall;
        std::optional<QByteArray> keptBefore;
        const char* refusal;  // empty: installed
        std::optional<QByteArray> keptAfter;
        const char* note;  // empty: none
    };
    const Case cases[] = {
        {"the leaf is good without a list", "leaf", {}, {}, "", {}, ""},
        {"the install's list revokes the helper's signer",
         "leaf",
         revoking,
         {},
         "its signer's certificate is revoked",
         {},
         ""},
        {"a helper of another signer keeps the list", "maker", revoking, {}, "", revoking, ""},
        {"the kept list counts without the install's",
         "leaf",
         {},
         revoking,
         "its signer's certificate is revoked",
         revoking,
         ""},
        {"an older list in the install changes nothing", "leaf", older, revoking, "its signer's certificate is revoked",
         revoking, ""},
        {"a list the root did not sign in the install", "leaf", impostor, revoking,
         "its signer's certificate is revoked", revoking, "is not used: it is not signed by the maker's root"},
        {"a garbled list in the install", "maker", garbled, revoking, "", revoking, "is not used: it "},
        {"a garbled kept list", "maker", {}, garbled, "", garbled, "cannot be used (it "},
        {"an emptied kept list is replaced by the install's", "maker", revoking, emptied, "", revoking,
         "cannot be used (it "},
        {"the pinned serials apply with a damaged kept list",
         "revoked",
         {},
         garbled,
         "its signer's certificate is revoked",
         garbled,
         "cannot be used (it "},
        {"the install's list applies with a damaged kept list", "leaf", revoking, garbled,
         "its signer's certificate is revoked", garbled, "cannot be used (it "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir rootOnlyState;
        const QString kept = rootOnlyState.filePath("revocation.crl");
        if (c.keptBefore) {
            ASSERT_TRUE(UpdatePackageLab::writeFile(kept, *c.keptBefore));
        }
        const ProgramFolder folder;
        ASSERT_TRUE(folder.place(QUILLMERE_TEST_PROGRAM_PATH, "QuillmereHelper", {"QuillmereHelper"}));
        ASSERT_TRUE(UpdatePackageLab::sign(
            folder.file("QuillmereHelper"),
            QLatin1String(c.helperSigner) == "leaf" ? leaf : UpdatePackageLab::signer(c.helperSigner)));
        if (c.listInInstall) {
            ASSERT_TRUE(UpdatePackageLab::writeFile(folder.besideProgramFolder("revocation.crl"), *c.listInInstall));
        }
        StagedInstall install;
        const QString refusal = install.stage(folder.path(), QString(), kept);
        EXPECT_EQ(refusal.isEmpty(), !*c.refusal) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
        const QString notes = install.files.notes();
        EXPECT_EQ(notes.isEmpty(), !*c.note) << notes.toStdString();
        EXPECT_TRUE(notes.contains(QLatin1String(c.note))) << notes.toStdString();
        if (refusal.isEmpty()) {
            EXPECT_EQ(install.files.keepRevocationList(kept), QString());
        }
        EXPECT_EQ(QFile::exists(kept), c.keptAfter.has_value());
        if (c.keptAfter) {
            EXPECT_EQ(UpdatePackageLab::readFile(kept), *c.keptAfter);
        }
    }
}

// A process of the user keeps putting an unsigned program (with the signed one's signature) in the place of the
// helper and the WireGuard program while the install reads them: whatever passes the check is the signed file.
TEST(HelperInstallCheckTest, SwappingTheShippedFilesDuringTheInstallNeverGetsAnUnsignedOneAccepted) {
    namespace fs = std::filesystem;
    const ProgramFolder folder;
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
        StagedInstall install;
        if (!install.stage(folder.path()).isEmpty()) continue;
        ++accepted;
        EXPECT_EQ(UpdatePackageLab::readFile(install.files.stagedPath("QuillmereHelper")), signedHelper);
        EXPECT_EQ(UpdatePackageLab::readFile(install.files.stagedPath("quillmere-wireguard-go")), signedWireGuard);
    }
    stop = true;
    swapper.join();
    RecordProperty("accepted", accepted);
}

}  // namespace
