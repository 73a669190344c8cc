/*
 * Checks where an application's per-user files are placed on disk, and how data from the shared
 * application directory is moved into a user's folder or deleted. The fixture supplies an isolated
 * environment, one id source with a user and one without; the tests pass these to static functions
 * and then inspect paths, permissions, file contents and log text. Several expectations are exact
 * log counts, so an additional call in a test can change its result. Some path getters also create
 * directories, and later checks in the same test rely on that.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "IsolatedAppEnvironment.h"
#include "Utils/SettableUserIdSource.h"
#include "Utils/UserDataManager.h"
#include "support/ReadFileBytes.h"

namespace {

// Equals mode 0700. A directory needs the execute bit as well, since without it the owner could
// not enter it.
constexpr auto kOwnerOnlyDirectory = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr auto kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QString kUserId = QStringLiteral("5f0c9a3e-2b7d-4c1e-9a8f-0d6e4b2c1a77");

// Parent directories are made first, so a test can lay out a nested tree with one call. The ASSERT
// leaves just this helper: the calling test is marked as failed but runs on. That form of ASSERT
// is also why the function must return void.
void writeFile(const QString& path, const QByteArray& content = "data") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Despite the name, this keeps the owner, group and other bits. What it masks out are Qt's
// separate ReadUser, WriteUser and ExeUser flags, which describe the current user's access and
// would make a comparison with the constants above fail.
QFileDevice::Permissions ownerPermissions(const QString& path) {
    const auto all = QFileInfo(path).permissions();
    return all & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                  QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
                  QFileDevice::ExeOther);
}

class UserDataManagerTest : public ::testing::Test {
protected:
    QString global() const { return environment.appDataDirectory(); }
    // Spelled out by hand rather than asked from UserDataManager, so that a change in the
    // directory layout shows up as a failing comparison.
    QString userBase() const { return global() + "/users/" + kUserId; }

    // Declared before the id sources, so it is constructed first and destroyed last.
    IsolatedAppEnvironment environment;
    SettableUserIdSource signedIn{kUserId};
    // Default-constructed, which the tests expect to count as having no user id.
    SettableUserIdSource signedOut;
};

// One getter with its expected result. The suffix is joined to the user's folder or to the global
// directory, so the same table serves the signed-in and the signed-out test. std::function lets
// plain static functions and a lambda with a fixed key identifier share one type.
struct PathCase {
    const char* name;
    std::function<QString(const IUserIdSource*)> getter;
    const char* suffix;
    // Whether a directory exists at the returned path after the call. The getters for single files
    // return the path without making a directory there.
    bool createsDirectory;
};

// The signed-out test derives its expected number of warnings from the size of this table, so a
// new row is counted without further edits. The last row shows how a key path is composed:
// identifier server-7 becomes vpn_private_key_server-7.key inside keys.
const PathCase kPathCases[] = {
    {"serverconfigs", &UserDataManager::getServerConfigsDirectory, "/serverconfigs", true},
    {"clientconfigs", &UserDataManager::getClientConfigsDirectory, "/clientconfigs", true},
    {"keys", &UserDataManager::getKeysDirectory, "/keys", true},
    {"device uuid", &UserDataManager::getDeviceUuidFilePath, "/device_uuid.txt", false},
    {"peer mapping", &UserDataManager::getPeerDeviceMappingFilePath, "/peer_device_mapping.json", false},
    {"active server", &UserDataManager::getActiveServerTunnelIdFilePath, "/active_server_tunnel_id.txt", false},
    {"active client", &UserDataManager::getActiveClientTunnelIdFilePath, "/active_client_tunnel_id.txt", false},
    {"private key",
     [](const IUserIdSource* source) { return UserDataManager::getPrivateKeyFilePath(source, "server-7"); },
     "/keys/vpn_private_key_server-7.key", false},
};

TEST_F(UserDataManagerTest, SignedInUserGetsOwnDirectoriesClosedToOthers) {
    for (const PathCase& pathCase : kPathCases) {
        SCOPED_TRACE(pathCase.name);
        const QString path = pathCase.getter(&signedIn);
        EXPECT_EQ(path, userBase() + pathCase.suffix);
        // isDir is also false for a path that does not exist, so one comparison covers both kinds
        // of getter.
        EXPECT_EQ(QFileInfo(path).isDir(), pathCase.createsDirectory);
    }
    // These checks must follow the loop, because the getters called there are what creates the
    // directories. The users folder is included since its entries are named after user ids.
    EXPECT_EQ(ownerPermissions(userBase()), kOwnerOnlyDirectory);
    EXPECT_EQ(ownerPermissions(global() + "/users"), kOwnerOnlyDirectory);
    EXPECT_EQ(ownerPermissions(userBase() + "/keys"), kOwnerOnlyDirectory);
    EXPECT_EQ(environment.countInLog("No user ID available"), 0);
}

// Without a user id the getters still return a usable path, directly below the global directory,
// and log a warning instead of failing.
TEST_F(UserDataManagerTest, SignedOutFallsBackToGlobalDirectoryWithWarningEachCall) {
    for (const PathCase& pathCase : kPathCases) {
        SCOPED_TRACE(pathCase.name);
        EXPECT_EQ(pathCase.getter(&signedOut), global() + pathCase.suffix);
    }
    // The fallback must not leave an empty users folder behind.
    EXPECT_FALSE(QFileInfo::exists(global() + "/users"));
    // The table has eight rows, so eight warnings are expected. A getter that looked up the base
    // directory twice would raise the count. The next check ties the same number to the exact
    // message, which leaves no room for warnings of another kind.
    EXPECT_EQ(environment.countInLog("[WARNING]"), static_cast<int>(std::size(kPathCases)));
    EXPECT_EQ(environment.countInLog("UserDataManager::getUserBaseDirectory: No user ID available, using global "
                                     "directory"),
              static_cast<int>(std::size(kPathCases)));
}

TEST_F(UserDataManagerTest, MissingAuthManagerFallsBackToGlobalDirectory) {
    // getUserBaseDirectory also accepts the id as a QString; the cast states that the overload
    // taking a source is meant.
    EXPECT_EQ(UserDataManager::getUserBaseDirectory(static_cast<const IUserIdSource*>(nullptr)), global());
    // A null source is logged as an error, whereas a source without a user is a warning. The
    // resulting path is the same in both cases.
    EXPECT_EQ(environment.countInLog("[ERROR]"), 1);
    EXPECT_EQ(environment.countInLog("UserDataManager::getUserBaseDirectory: AuthManager is null"), 1);
}

// Letter case and punctuation such as a vertical bar or an at sign must survive, because two ids
// that differ in those alone need different folders.
TEST_F(UserDataManagerTest, UserIdBecomesFolderNameUnchanged) {
    SettableUserIdSource mixedCase(QStringLiteral("auth0|AbC-123_x.y@z"));
    const QString expected = global() + "/users/auth0|AbC-123_x.y@z";
    EXPECT_EQ(UserDataManager::getUserBaseDirectory(&mixedCase), expected);
    // Asking again must give the same path, whatever the first call left on disk.
    EXPECT_EQ(UserDataManager::getUserBaseDirectory(&mixedCase), expected);
    EXPECT_EQ(UserDataManager::getUserBaseDirectory(QStringLiteral("auth0|AbC-123_x.y@z")), expected);
    EXPECT_EQ(UserDataManager::getUserBaseDirectory(QString()), global());
}

// A rejected id is not rewritten into an acceptable one: the path falls back to the global
// directory. Migration and cleanup therefore have to refuse such an id, because a cleanup that
// followed the fallback would delete the global directory with all users in it. The list goes
// beyond path separators and also covers hidden names, blanks and line breaks.
TEST_F(UserDataManagerTest, UnsafeUserIdNeverLeavesTheUsersFolder) {
    const char* const unsafeIds[] = {".", "..", "../other", "a/b", "a\\b", ".hidden", "/etc", "a b", "x\n"};
    for (const char* unsafe : unsafeIds) {
        SCOPED_TRACE(unsafe);
        SettableUserIdSource source{QString::fromLatin1(unsafe)};
        EXPECT_EQ(UserDataManager::getUserBaseDirectory(&source), global());
        EXPECT_EQ(UserDataManager::getUserBaseDirectory(QString::fromLatin1(unsafe)), global());
        EXPECT_FALSE(UserDataManager::migrateLegacyData(&source));
        EXPECT_FALSE(UserDataManager::cleanupUserData(&source));
    }
    // Still there after the nine refused cleanup calls of the loop.
    EXPECT_TRUE(QFileInfo(global()).isDir());
    // Pins the length limit from both sides: 128 characters are accepted, 129 are not.
    EXPECT_FALSE(UserDataManager::isSafePathComponent(QString(129, QLatin1Char('a'))));
    EXPECT_TRUE(UserDataManager::isSafePathComponent(QString(128, QLatin1Char('a'))));
}

// The user is valid here, so the identifier alone causes the refusal. Unlike a bad user id there
// is no fallback: the result is an empty string, which callers must check before they open the
// path.
TEST_F(UserDataManagerTest, UnsafeKeyIdentifierGivesNoPath) {
    for (const char* unsafe : {"", "..", "../../../tmp/x", "a/b"}) {
        SCOPED_TRACE(unsafe);
        EXPECT_TRUE(UserDataManager::getPrivateKeyFilePath(&signedIn, QString::fromLatin1(unsafe)).isEmpty());
    }
}

// True means that something exists at the path, not that it is a directory: the plain file passes
// as well. Missing parents are created along the way.
TEST_F(UserDataManagerTest, EnsureDirectoryExistsAcceptsAnyExistingEntry) {
    const QString plainFile = environment.root() + "/plain";
    writeFile(plainFile);
    EXPECT_TRUE(UserDataManager::ensureDirectoryExists(plainFile));
    EXPECT_TRUE(UserDataManager::ensureDirectoryExists(environment.root() + "/a/b/c"));
    EXPECT_TRUE(QFileInfo(environment.root() + "/a/b/c").isDir());
    // A directory cannot be made below a plain file, which gives a failure that does not depend on
    // permissions.
    EXPECT_FALSE(UserDataManager::ensureDirectoryExists(plainFile + "/below"));
    EXPECT_EQ(environment.countInLog(
                  "UserDataManager::ensureDirectoryExists: Failed to create directory: " + plainFile + "/below"),
              1);
}

// One layout of the global directory and the answer expected from hasLegacyData. The prepare
// function receives the global path and builds the layout there.
struct LegacyCase {
    const char* name;
    std::function<void(const QString& global)> prepare;
    bool isLegacy;
};

TEST_F(UserDataManagerTest, HasLegacyDataLooksForFilesAndNonEmptyConfigDirectories) {
    // A known file counts by its presence, whereas a config directory counts once it has a visible
    // entry, for which an empty subfolder is enough. Hidden files and key files do not count.
    const LegacyCase cases[] = {
        {"nothing", [](const QString&) {}, false},
        {"device uuid", [](const QString& g) { writeFile(g + "/device_uuid.txt"); }, true},
        {"active client id", [](const QString& g) { writeFile(g + "/active_client_tunnel_id.txt"); }, true},
        {"empty serverconfigs", [](const QString& g) { QDir().mkpath(g + "/serverconfigs"); }, false},
        {"serverconfigs with a tunnel", [](const QString& g) { QDir().mkpath(g + "/serverconfigs/t1"); }, true},
        {"clientconfigs with a hidden file only", [](const QString& g) { writeFile(g + "/clientconfigs/.x"); }, false},
        {"key files only", [](const QString& g) { writeFile(g + "/vpn_private_key_a.key"); }, false},
        {"keys directory", [](const QString& g) { writeFile(g + "/keys/vpn_private_key_a.key"); }, false},
    };
    for (const LegacyCase& legacyCase : cases) {
        SCOPED_TRACE(legacyCase.name);
        // Each case starts from an empty directory. Otherwise the device_uuid.txt of the second
        // case would remain and turn the later negative cases true.
        QDir(global()).removeRecursively();
        QDir().mkpath(global());
        legacyCase.prepare(global());
        EXPECT_EQ(UserDataManager::hasLegacyData(), legacyCase.isLegacy);
    }
}

// Items keep their relative path below the user's folder, except that key files lying directly in
// the global directory move into keys.
TEST_F(UserDataManagerTest, MigrationMovesEveryLegacyItemIntoUserDirectory) {
    writeFile(global() + "/device_uuid.txt", "uuid");
    writeFile(global() + "/peer_device_mapping.json", "{}");
    writeFile(global() + "/serverconfigs/t1/config.conf", "server");
    writeFile(global() + "/clientconfigs/t2/nested/config.conf", "client");
    writeFile(global() + "/vpn_private_key_dev1.key", "key");
    writeFile(global() + "/unrelated.txt", "stays");

    EXPECT_TRUE(UserDataManager::migrateLegacyData(&signedIn));

    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/device_uuid.txt"), "uuid");
    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/peer_device_mapping.json"), "{}");
    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/serverconfigs/t1/config.conf"), "server");
    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/clientconfigs/t2/nested/config.conf"), "client");
    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/keys/vpn_private_key_dev1.key"), "key");
    // writeFile asks for no particular mode, so the owner-only permissions are expected from the
    // migration, for nested config files as well as for keys.
    EXPECT_EQ(ownerPermissions(userBase() + "/keys/vpn_private_key_dev1.key"), kOwnerOnlyFile);
    EXPECT_EQ(ownerPermissions(userBase() + "/serverconfigs/t1/config.conf"), kOwnerOnlyFile);
    // The sources must be gone, including the two config directories themselves, while a file the
    // migration does not know stays where it is.
    for (const char* moved : {"/device_uuid.txt", "/peer_device_mapping.json", "/serverconfigs", "/clientconfigs",
                              "/vpn_private_key_dev1.key"}) {
        EXPECT_FALSE(QFileInfo::exists(global() + moved)) << moved;
    }
    EXPECT_TRUE(QFileInfo::exists(global() + "/unrelated.txt"));
    // With nothing left to find, a caller that asks again is not told to migrate a second time.
    EXPECT_FALSE(UserDataManager::hasLegacyData());
    EXPECT_EQ(environment.countInLog("UserDataManager::migrateLegacyData: Successfully migrated all legacy data"), 1);
}

// Existing user data wins over legacy data, and neither copy is lost. One failed item does not
// stop the rest: device_uuid.txt conflicts and stays, yet active_server_tunnel_id.txt is still
// moved. The overall result is false all the same.
TEST_F(UserDataManagerTest, MigrationKeepsWhatCannotMoveAndReportsErrors) {
    writeFile(global() + "/device_uuid.txt", "legacy");
    writeFile(userBase() + "/device_uuid.txt", "current");
    writeFile(global() + "/active_server_tunnel_id.txt", "t1");
    writeFile(global() + "/serverconfigs/a/config.conf", "a");
    writeFile(global() + "/serverconfigs/b/config.conf", "b");
    writeFile(userBase() + "/serverconfigs/b/config.conf", "existing");

    EXPECT_FALSE(UserDataManager::migrateLegacyData(&signedIn));

    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/device_uuid.txt"), "current");
    EXPECT_EQ(QuillmereTest::readFileBytes(global() + "/device_uuid.txt"), "legacy");
    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/active_server_tunnel_id.txt"), "t1");
    EXPECT_FALSE(QFileInfo::exists(global() + "/active_server_tunnel_id.txt"));
    // Folder a has no counterpart in the user's directory and stays nevertheless, because the
    // conflict on b fails serverconfigs as a whole.
    EXPECT_EQ(QuillmereTest::readFileBytes(global() + "/serverconfigs/a/config.conf"), "a");
    EXPECT_EQ(QuillmereTest::readFileBytes(global() + "/serverconfigs/b/config.conf"), "b");
    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/serverconfigs/b/config.conf"), "existing");
    EXPECT_EQ(environment.countInLog("UserDataManager::migrateLegacyData: Failed to migrate file: " + global() +
                                     "/device_uuid.txt"),
              1);
    EXPECT_EQ(environment.countInLog("UserDataManager::migrateLegacyData: Failed to migrate directory: " + global() +
                                     "/serverconfigs"),
              1);
    EXPECT_EQ(environment.countInLog("UserDataManager::migrateLegacyData: Migration completed with errors"), 1);
}

// Both refusals return false and leave the legacy file untouched, but each has its own message, so
// the log tells a null source from a missing id.
TEST_F(UserDataManagerTest, MigrationNeedsASignedInUser) {
    writeFile(global() + "/device_uuid.txt", "legacy");
    EXPECT_FALSE(UserDataManager::migrateLegacyData(nullptr));
    EXPECT_FALSE(UserDataManager::migrateLegacyData(&signedOut));
    EXPECT_EQ(QuillmereTest::readFileBytes(global() + "/device_uuid.txt"), "legacy");
    EXPECT_EQ(environment.countInLog("UserDataManager::migrateLegacyData: AuthManager is null"), 1);
    EXPECT_EQ(environment.countInLog("UserDataManager::migrateLegacyData: No user ID available, cannot migrate data"),
              1);
}

TEST_F(UserDataManagerTest, MigrationStopsWhenUserDirectoriesCannotBeMade) {
    writeFile(global() + "/device_uuid.txt", "legacy");
    // Puts a plain file where the user's folder should be, so no subdirectory can be created below
    // it.
    writeFile(userBase(), "a file where the user directory belongs");

    EXPECT_FALSE(UserDataManager::migrateLegacyData(&signedIn));

    EXPECT_EQ(QuillmereTest::readFileBytes(global() + "/device_uuid.txt"), "legacy");
    // The error names serverconfigs, one level below the blocking file. Migration has to stop at
    // this point, before any legacy file is touched.
    EXPECT_EQ(environment.countInLog("UserDataManager::createUserDirectories: Failed to create directory: " +
                                     userBase() + "/serverconfigs"),
              1);
    EXPECT_EQ(environment.countInLog("UserDataManager::migrateLegacyData: Failed to create user directories"), 1);
}

// hasLegacyData answers false for key files alone, yet migrateLegacyData moves them. The two
// functions thus go by different sets of items, which matters to code that uses one to decide on
// the other.
TEST_F(UserDataManagerTest, KeyFilesAloneMoveOnceMigrationRuns) {
    writeFile(global() + "/vpn_private_key_a.key", "a");
    writeFile(global() + "/vpn_private_key_b.key", "b");
    ASSERT_FALSE(UserDataManager::hasLegacyData());
    EXPECT_TRUE(UserDataManager::migrateLegacyData(&signedIn));
    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/keys/vpn_private_key_a.key"), "a");
    EXPECT_EQ(QuillmereTest::readFileBytes(userBase() + "/keys/vpn_private_key_b.key"), "b");
    EXPECT_TRUE(QDir(global()).entryList({"*.key"}, QDir::Files).isEmpty());
}

TEST_F(UserDataManagerTest, CleanupRemovesOnlyTheSignedInUsersData) {
    SettableUserIdSource otherUser(QStringLiteral("other-user"));
    // The getter creates the user's folder as a side effect, so both users have real data before
    // the cleanup.
    writeFile(UserDataManager::getServerConfigsDirectory(&signedIn) + "/t1/config.conf");
    writeFile(UserDataManager::getServerConfigsDirectory(&otherUser) + "/t2/config.conf");
    writeFile(global() + "/device_uuid.txt");

    // The refused calls come first, while there is still a folder whose survival can be checked.
    EXPECT_FALSE(UserDataManager::cleanupUserData(&signedOut));
    EXPECT_FALSE(UserDataManager::cleanupUserData(nullptr));
    EXPECT_TRUE(QFileInfo::exists(userBase()));

    EXPECT_TRUE(UserDataManager::cleanupUserData(&signedIn));
    EXPECT_FALSE(QFileInfo::exists(userBase()));
    EXPECT_TRUE(QFileInfo::exists(global() + "/users/other-user/serverconfigs/t2/config.conf"));
    EXPECT_TRUE(QFileInfo::exists(global() + "/device_uuid.txt"));
    // Cleaning up again succeeds although the folder is already gone, so the call can be repeated.
    EXPECT_TRUE(UserDataManager::cleanupUserData(&signedIn));
}

}  // namespace
