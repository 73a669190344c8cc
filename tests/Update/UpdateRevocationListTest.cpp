// A newer revocation list of the maker's root shipped inside a signed package: the program's verifier and the
// updater keep it in the install and refuse what it revokes in every later package; a list the root did not sign,
// or an older one, is refused with its package; the pinned serials apply whatever the list says.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>

#include "RevocationLab.h"
#include "Update/UpdatePackageVerifier.h"
#include "Update/Updater/InstallSwap.h"
#include "UpdatePackageLab.h"

using namespace UpdatePackageLab;

namespace {

constexpr char kVersion[] = "2.0.1";

// Who checks a package in an install's root: empty when accepted, else the refusal; note (may be null) gets what
// the check said of the kept list.
struct Checker {
    const char* name;
    std::function<QString(const QString& root, const QString& package, QString* note)> check;
};

QString keptListPath(const QString& root) { return root + "/revocation.crl"; }

void PrintTo(const Checker& checker, std::ostream* out) { *out << checker.name; }

const Checker kCheckers[] = {
    {"ProgramVerifier",
     [](const QString& root, const QString& package, QString* note) {
         return UpdatePackageVerifier::verifyPackage(package, kVersion, keptListPath(root), note);
     }},
    {"Updater",
     [](const QString& root, const QString& package, QString* note) {
         return InstallSwap(root).stage(package, kVersion, note);
     }},
};

// Each case's process makes only the leaves, lists and packages it uses, each once.
class UpdateRevocationListTest : public ::testing::TestWithParam<Checker> {
protected:
    static void SetUpTestSuite() {
        work_ = std::make_unique<QTemporaryDir>();
        lab_ = std::make_unique<RevocationLab>();
    }

    // What was made lives in the lab and the work folder, and goes with them.
    static void TearDownTestSuite() {
        nextSigner_.reset();
        lists_.clear();
        lab_.reset();
        work_.reset();
    }

    // The lab's leaf "next-signer", made for these tests.
    static Signer nextSigner() {
        if (!nextSigner_) nextSigner_ = lab_->makeLeaf("next-signer");
        return *nextSigner_;
    }

    // A list by its name in the tests: "2", "3" revoke next-signer, "2-other" and "3-other" revoke nothing,
    // "foreign" and "impostor" are issued by roots other than the maker's.
    static QString list(const QString& name) {
        if (!lists_.contains(name)) {
            using Issuer = RevocationLab::Issuer;
            const bool other = name.endsWith("-other");
            const Issuer issuer = name == "foreign"    ? Issuer::ForeignRoot
                                  : name == "impostor" ? Issuer::Impostor
                                                       : Issuer::MakerRoot;
            const int number = issuer == Issuer::MakerRoot ? name.section('-', 0, 0).toInt() : 4;
            if (!other && issuer == Issuer::MakerRoot) nextSigner();
            lists_.insert(
                name,
                lab_->makeList(
                    number, other || issuer != Issuer::MakerRoot ? QStringList() : QStringList{"next-signer"}, issuer));
            EXPECT_EQ(lab_->error(), QString());
        }
        return lists_.value(name);
    }

    // A package of the test program signed by the maker that ships the named list.
    static QString shipping(const QString& listName) {
        return build("shipping-" + listName, signer("maker"), list(listName));
    }
    static QString signedBy(const QString& leafName) {
        return build("signed-by-" + leafName, leafName == "next-signer" ? nextSigner() : signer(leafName), {});
    }

    static QString build(const QString& name, const Signer& by, const QString& list) {
        const QString package = QDir(work_->path()).filePath(name + ".zip");
        if (QFile::exists(package)) return package;
        QStringList arguments = {
            "--add", QUILLMERE_TEST_PROGRAM_PATH, "--updater", QUILLMERE_TEST_UPDATER_PATH, "--out", package};
        if (!list.isEmpty()) arguments << "--revocation-list" << list;
        const ToolRun run = runPackageToolSignedBy(by, arguments);
        EXPECT_TRUE(run.succeeded) << run.output.toStdString();
        return package;
    }

    QString check(const QString& package, QString* note = nullptr) const {
        return GetParam().check(root_.path(), package, note);
    }
    QByteArray kept() const { return readFile(keptListPath(root_.path())); }

    QTemporaryDir root_;

    static inline std::unique_ptr<QTemporaryDir> work_;
    static inline std::unique_ptr<RevocationLab> lab_;
    static inline std::optional<Signer> nextSigner_;
    static inline QHash<QString, QString> lists_;
};

TEST_P(UpdateRevocationListTest, APackagesListRevokesTheLeafThatSignsTheNextPackage) {
    ASSERT_EQ(check(signedBy("next-signer")), QString()) << "the leaf is good until a list revokes it";
    ASSERT_EQ(check(shipping("2")), QString());
    EXPECT_EQ(kept(), RevocationLab::shipped(list("2")));
    const QString refusal = check(signedBy("next-signer"));
    EXPECT_TRUE(refusal.contains("its signer's certificate is revoked")) << refusal.toStdString();
}

TEST_P(UpdateRevocationListTest, AListTheMakersRootDidNotSignIsRefusedWithItsPackage) {
    ASSERT_EQ(check(shipping("2")), QString());
    for (const char* issuer : {"foreign", "impostor"}) {
        SCOPED_TRACE(issuer);
        const QString refusal = check(shipping(issuer));
        EXPECT_TRUE(refusal.contains("its revocation list is refused: it is not signed by the maker's root"))
            << refusal.toStdString();
        EXPECT_EQ(kept(), RevocationLab::shipped(list("2")));
    }
}

TEST_P(UpdateRevocationListTest, AnOlderListOrAnotherOfTheSameNumberIsRefusedAndTheOneInForceStays) {
    ASSERT_EQ(check(shipping("3")), QString());
    struct Case {
        const char* list;
        const char* refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"2", "its revocation list is refused: it is number 2, older than number 3, the list in force"},
        {"3-other", "its revocation list is refused: it is number 3 like the list in force, but not the same list"},
        {"3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const QString result = check(shipping(c.list));
        EXPECT_EQ(result.isEmpty(), !*c.refusal) << result.toStdString();
        EXPECT_TRUE(result.contains(QLatin1String(c.refusal))) << result.toStdString();
        EXPECT_EQ(kept(), RevocationLab::shipped(list("3")));
    }
}

TEST_P(UpdateRevocationListTest, ThePinnedSerialsStillApplyAfterANewerList) {
    ASSERT_EQ(check(shipping("2-other")), QString());
    ASSERT_EQ(kept(), RevocationLab::shipped(list("2-other")));
    const QString refusal = check(signedBy("revoked"));
    EXPECT_TRUE(refusal.contains("its signer's certificate is revoked")) << refusal.toStdString();
}

// A kept list garbled or emptied would otherwise refuse every package, the one that brings a good list too.
TEST_P(UpdateRevocationListTest, ADamagedKeptListLeavesThePinnedSerialsAndAPackagesListTakesItsPlace) {
    for (const QByteArray& damaged : {QByteArray("-----BEGIN X509 CRL-----\ngarbled\n"), QByteArray()}) {
        SCOPED_TRACE(damaged.isEmpty() ? "emptied" : "garbled");
        ASSERT_TRUE(writeFile(keptListPath(root_.path()), damaged));
        QString note;
        const QString pinned = check(signedBy("revoked"), &note);
        EXPECT_TRUE(pinned.contains("its signer's certificate is revoked")) << pinned.toStdString();
        EXPECT_TRUE(note.contains("The revocation list in force, " + keptListPath(root_.path()) + ", cannot be used"))
            << note.toStdString();
        EXPECT_EQ(kept(), damaged);

        ASSERT_EQ(check(shipping("2"), &note), QString());
        EXPECT_FALSE(note.isEmpty());
        EXPECT_EQ(kept(), RevocationLab::shipped(list("2")));
        const QString revoked = check(signedBy("next-signer"), &note);
        EXPECT_TRUE(revoked.contains("its signer's certificate is revoked")) << revoked.toStdString();
        EXPECT_EQ(note, QString());
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, UpdateRevocationListTest, ::testing::ValuesIn(kCheckers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
