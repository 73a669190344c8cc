// Which helper a program may install as the service: from a per-user install only one the maker signed, with
// the lab signing CA.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Update/HelperInstallCheck.h"
#include "UpdatePackageLab.h"

namespace {

TEST(HelperInstallCheckTest, AHelperFromAPerUserInstallNeedsTheMakersSignature) {
    struct Case {
        const char* name;
        bool perUserInstall;
        const char* signer;   // empty: unsigned
        const char* refusal;  // a piece of the refusal; empty: installed
    };
    const Case cases[] = {
        {"signed by the maker", true, "maker", ""},
        {"unsigned", true, "", "it is not signed"},
        {"signed without the maker's usage", true, "without-usage", "it is not signed by Ombrel"},
        {"signed under a foreign root", true, "foreign-maker", "Refusing to install "},
        {"unsigned, from a build folder", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QString folder = root.filePath(c.perUserInstall ? "current" : "bin");
        ASSERT_TRUE(QDir().mkpath(folder));
        if (c.perUserInstall) {
            ASSERT_TRUE(QFile::copy(QUILLMERE_TEST_UPDATER_PATH, root.filePath("Update")));
        }
        const QString helper = folder + "/QuillmereHelper";
        ASSERT_TRUE(QFile::copy(QUILLMERE_TEST_PROGRAM_PATH, helper));
        if (*c.signer) {
            ASSERT_TRUE(UpdatePackageLab::sign(helper, UpdatePackageLab::signer(c.signer)));
        }
        const QString refusal = checkHelperMayBeInstalled(folder, helper);
        if (*c.refusal) {
            EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
        } else {
            EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
        }
    }
}

}  // namespace
