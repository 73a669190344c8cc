/*
 * Exercises the policy that sends every DNS lookup to a tunnel's servers, in its two ways of
 * working: rewriting a resolver file, or running resolvectl when a path to that program is set.
 * Each test has a scratch directory for both the resolver file and the state file, so what add()
 * leaves on disk is what remove() works from. Some tests call remove() on a second policy object,
 * which shows that nothing kept in memory is needed. Commands go to a recording runner, and the
 * checks compare content, mode and record before and after.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Os/ResolverConfigFile.h"
#include "Platform/NameResolutionPolicy.h"
#include "Platform/SystemNetworkState.h"
#include "support/PrivateMounts.h"
#include "support/RecordingCommandRunner.h"

namespace {

using QuillmereTest::RecordingCommandRunner;
namespace fs = std::filesystem;

const std::string kOriginalContent = "nameserver 192.0.2.53\nsearch example.test\n";

class NameResolutionPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X's, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/quillmere-policy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        resolverFile = directory + "/resolv.conf";
    }
    void TearDown() override { fs::remove_all(directory); }

    // The empty third field means there is no resolvectl, so the policy edits resolverFile and
    // runs no command.
    NameResolutionPolicy::Settings fileSettings() const { return {directory, resolverFile, {}}; }
    // An unreadable or absent file yields a text that no test expects, so a comparison fails with
    // a readable value.
    std::string resolverContent() const { return Os::ResolverConfigFile::read(resolverFile).value_or("<none>"); }
    void writeOriginal(mode_t mode) const {
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the mode changes. The mode is set separately because the umask would otherwise
        // decide it.
        std::ofstream(resolverFile) << kOriginalContent;
        ::chmod(resolverFile.c_str(), mode);
    }
    mode_t resolverMode() const {
        struct stat status {};
        ::stat(resolverFile.c_str(), &status);
        // The mask keeps the set-id and sticky bits as well, so a restored 4755 could not pass for
        // 0755.
        return status.st_mode & 07777;
    }
    // Opens the state file anew on each call and so sees what any policy object wrote. The key is
    // present exactly while a rule is on record.
    bool recorded() const {
        return Os::StateFile(SystemNetworkState::stateFilePath(directory)).read("NameResolutionPolicy").has_value();
    }

    std::string directory;
    std::string resolverFile;
    RecordingCommandRunner runner;
    std::string message;
};

TEST_F(NameResolutionPolicyTest, ResolverFileNamesTheTunnelServersAndComesBackExactlyAfterARestart) {
    // Mode 0640 differs from the usual 0644, so a restore that ignored the original's mode would
    // show.
    writeOriginal(0640);
    {
        NameResolutionPolicy policy(runner, fileSettings());
        ASSERT_TRUE(policy.add("utun0", {"10.8.0.1", "10.8.0.2"}, message)) << message;
        EXPECT_EQ(message, "Every lookup goes to 10.8.0.1;10.8.0.2.");
    }
    // The first policy object is already destroyed here, so these checks also show that its
    // destructor leaves the rule in force.
    const std::string managed = resolverContent();
    EXPECT_NE(managed.find("nameserver 10.8.0.1\nnameserver 10.8.0.2\n"), std::string::npos) << managed;
    EXPECT_EQ(managed.find("192.0.2.53"), std::string::npos) << managed;
    EXPECT_TRUE(recorded());

    // A helper that starts after a crash knows only the record.
    NameResolutionPolicy later(runner, fileSettings());
    ASSERT_TRUE(later.remove(message)) << message;
    EXPECT_EQ(resolverContent(), kOriginalContent);
    EXPECT_EQ(resolverMode(), 0640u);
    EXPECT_FALSE(recorded());
    // The saved copy beside the resolver file has to go too, once it has been put back.
    EXPECT_FALSE(fs::exists(directory + "/resolv.conf.original"));
    EXPECT_TRUE(runner.commands.empty());
}

// The record here holds values that add() did not write. A recorded path other than the configured
// one must lead to no file being touched, and a recorded mode of 4755 must come back as 0644. In
// both cases remove() succeeds and clears the record.
TEST_F(NameResolutionPolicyTest, AForgedRecordRestoresOnlyTheConfiguredFileAndNeverWithMoreThanMode0644) {
    const std::string victim = directory + "/victim";
    const std::string managed =
        "# QuillmereHelper: every lookup goes to the tunnel's DNS servers while the tunnel runs.\nnameserver "
        "10.8.0.1\n";
    struct Case {
        const char* name;
        std::string recordedPath;
        mode_t expectedMode;  // of the configured resolver file afterwards; 0: left as it was
    };
    const Case cases[] = {
        {"another path on record", victim, 0},
        {"a set-id executable mode on record", resolverFile, 0644},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The file must carry the policy's own text, because remove() leaves a file with other
        // content alone and the second case would then never reach the restore.
        std::ofstream(resolverFile) << managed;
        ::chmod(resolverFile.c_str(), 0600);
        std::ofstream(directory + "/resolv.conf.original") << "copied binary";
        // The victim gets the same managed text, so its content cannot be the reason it is spared.
        std::ofstream(victim) << managed;
        const Os::StateFile state(SystemNetworkState::stateFilePath(directory));
        std::string error;
        // These are the three entries a rule in file mode leaves: the path, the original's kind
        // with its octal mode, and the rule itself.
        ASSERT_TRUE(state.write("ResolverFilePath", testCase.recordedPath, error) &&
                    state.write("ResolverFileOriginal", "regular 4755", error) &&
                    state.write("NameResolutionPolicy", "file", error))
            << error;

        NameResolutionPolicy policy(runner, fileSettings());
        EXPECT_TRUE(policy.remove(message)) << message;
        EXPECT_EQ(Os::ResolverConfigFile::read(victim), managed);
        // The starting mode 0600 differs from 0644, so an untouched file and a restored one can be
        // told apart.
        EXPECT_EQ(resolverMode(), testCase.expectedMode == 0 ? 0600u : testCase.expectedMode);
        EXPECT_FALSE(recorded());
    }
}

TEST_F(NameResolutionPolicyTest, EveryKindOfOriginalComesBack) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> makeOriginal;
        std::function<void(const std::string&)> expectOriginal;
    };
    // The checks use symlink_status because it looks at the path itself. Following the link would
    // make a dangling one look like an absent file.
    const std::vector<Case> cases = {
        {"absent", [](const std::string&) {},
         [](const std::string& path) { EXPECT_FALSE(fs::exists(fs::symlink_status(path))); }},
        {"symbolic link", [](const std::string& path) { fs::create_symlink("../run/resolvconf/resolv.conf", path); },
         [](const std::string& path) {
             ASSERT_TRUE(fs::is_symlink(path));
             EXPECT_EQ(fs::read_symlink(path), "../run/resolvconf/resolv.conf");
         }},
        {"empty file", [](const std::string& path) { std::ofstream{path}; },
         [](const std::string& path) {
             ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
             EXPECT_EQ(fs::file_size(path), 0u);
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Clears what the previous case restored. It removes a link and not its target, and does
        // nothing when the path is absent.
        fs::remove(resolverFile);
        testCase.makeOriginal(resolverFile);
        NameResolutionPolicy policy(runner, fileSettings());
        ASSERT_TRUE(policy.add("utun0", {"10.8.0.1"}, message)) << message;
        // Even where the original was a link, the rule must stand in a regular file at this path
        // and not be written through to the link's target.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(resolverFile)));
        ASSERT_TRUE(policy.remove(message)) << message;
        testCase.expectOriginal(resolverFile);
    }
}

TEST_F(NameResolutionPolicyTest, ASecondRuleKeepsTheFirstOriginal) {
    writeOriginal(0644);
    NameResolutionPolicy policy(runner, fileSettings());
    ASSERT_TRUE(policy.add("utun0", {"10.8.0.1"}, message));
    ASSERT_TRUE(policy.add("utun1", {"10.9.0.1"}, message));
    EXPECT_NE(resolverContent().find("nameserver 10.9.0.1"), std::string::npos);
    EXPECT_EQ(resolverContent().find("10.8.0.1"), std::string::npos);
    ASSERT_TRUE(policy.remove(message));
    EXPECT_EQ(resolverContent(), kOriginalContent);
}

// Restoring the saved original would undo a newer change by another program. So remove() keeps the
// file as it is, reports success and still clears the record.
TEST_F(NameResolutionPolicyTest, AFileSomeoneRewroteMeanwhileIsLeftAlone) {
    writeOriginal(0644);
    NameResolutionPolicy policy(runner, fileSettings());
    ASSERT_TRUE(policy.add("utun0", {"10.8.0.1"}, message));
    const std::string newer = "nameserver 198.51.100.1\n";
    std::ofstream(resolverFile, std::ios::trunc) << newer;
    ASSERT_TRUE(policy.remove(message));
    EXPECT_EQ(resolverContent(), newer);
    EXPECT_FALSE(recorded());
}

// A network namespace's own resolver file is bound over the one its programs read: the rule goes into the bound file,
// and no temporary file lands in the folder it covers (the machine's /etc).
TEST_F(NameResolutionPolicyTest, ABoundResolverFileIsRewrittenInPlaceWithNothingMadeBesideIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "binding a file needs root";
    const std::string coveredFolder = directory + "/etc";
    const std::string covered = coveredFolder + "/resolv.conf";
    fs::create_directories(coveredFolder);
    std::ofstream(covered) << "nameserver 192.0.2.99\n";
    writeOriginal(0640);
    {
        const QuillmereTest::PrivateMounts mounts;
        ASSERT_TRUE(mounts.entered()) << mounts.error();
        // A mount point cannot be replaced by renaming another file over it, so the policy has to
        // write into the bound file itself.
        ASSERT_EQ(::mount(resolverFile.c_str(), covered.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        // Non-blocking, so that the read at the end returns at once when no event is waiting.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // The watch starts after the set-up, so only what the policy does is counted. Plain writes
        // are not among the watched events, since rewriting in place is allowed.
        ASSERT_GE(::inotify_add_watch(watch, coveredFolder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE), 0);

        NameResolutionPolicy policy(runner, {directory, covered, {}});
        ASSERT_TRUE(policy.add("utun0", {"10.8.0.1"}, message)) << message;
        // Reads through the source path, although the policy was given the covered one. Both lead
        // to the same file while the bind lasts.
        EXPECT_NE(resolverContent().find("nameserver 10.8.0.1\n"), std::string::npos) << resolverContent();
        ASSERT_TRUE(policy.remove(message)) << message;
        EXPECT_EQ(resolverContent(), kOriginalContent);
        EXPECT_EQ(resolverMode(), 0640u);

        char events[4096];
        const ssize_t length = ::read(watch, events, sizeof(events));
        // With nothing queued the read fails with -1; a positive length would mean that at least
        // one file was made, moved in or deleted.
        EXPECT_EQ(length, -1) << "files were made or removed in " << coveredFolder << ": "
                              << (length > 0 ? reinterpret_cast<inotify_event*>(events)->name : "");
        ::close(watch);
    }
    // The bind no longer hides the covered file here, and its own content must be what was written
    // at the start.
    EXPECT_EQ(Os::ResolverConfigFile::read(covered), "nameserver 192.0.2.99\n");
}

TEST_F(NameResolutionPolicyTest, RefusedServersChangeNothing) {
    writeOriginal(0644);
    NameResolutionPolicy policy(runner, fileSettings());
    for (const std::vector<std::string>& servers : std::vector<std::vector<std::string>>{
             {}, {"10.8.0.1", "10.8.0.1\nnameserver 203.0.113.9"}, {"not-an-address"}, {"10.8.0.256"}}) {
        SCOPED_TRACE(servers.empty() ? "none" : servers.back());
        EXPECT_FALSE(policy.add("utun0", servers, message));
        EXPECT_EQ(resolverContent(), kOriginalContent);
        EXPECT_FALSE(recorded());
    }
}

TEST_F(NameResolutionPolicyTest, RemovingWithoutARuleSucceedsSilently) {
    writeOriginal(0644);
    NameResolutionPolicy policy(runner, fileSettings());
    EXPECT_TRUE(policy.remove(message));
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(resolverContent(), kOriginalContent);
}

TEST_F(NameResolutionPolicyTest, WithSystemdResolvedTheTunnelLinkTakesEveryLookup) {
    writeOriginal(0644);
    NameResolutionPolicy policy(runner, {directory, resolverFile, "/usr/bin/resolvectl"});
    ASSERT_TRUE(policy.add("utun0", {"10.8.0.1"}, message)) << message;
    // The order counts: the domain "~." routes all names to the link, then the link becomes the
    // default route, and the cache is flushed last so that no earlier answer survives.
    EXPECT_EQ(runner.commands, (std::vector<std::string>{"/usr/bin/resolvectl domain utun0 ~.",
                                                         "/usr/bin/resolvectl default-route utun0 yes",
                                                         "/usr/bin/resolvectl flush-caches"}));
    EXPECT_EQ(resolverContent(), kOriginalContent);

    // Emptied so that front() below is the first command of the removal.
    runner.commands.clear();
    NameResolutionPolicy later(runner, {directory, resolverFile, "/usr/bin/resolvectl"});
    ASSERT_TRUE(later.remove(message)) << message;
    // This policy object never saw add(), so the link name can only come from the record.
    EXPECT_EQ(runner.commands.front(), "/usr/bin/resolvectl revert utun0");
    EXPECT_FALSE(recorded());
}

TEST_F(NameResolutionPolicyTest, WithSystemdResolvedARefusedRuleLeavesNoRecord) {
    // The second of the three commands fails, after the domain has been set, so add() must revert
    // the link once and leave no record.
    runner.fail("default-route");
    NameResolutionPolicy policy(runner, {directory, resolverFile, "/usr/bin/resolvectl"});
    EXPECT_FALSE(policy.add("utun0", {"10.8.0.1"}, message));
    EXPECT_EQ(runner.matching("revert utun0").size(), 1u);
    EXPECT_FALSE(recorded());
}

TEST_F(NameResolutionPolicyTest, WithSystemdResolvedALinkThatIsGoneTookItsRuleWithIt) {
    NameResolutionPolicy policy(runner, {directory, resolverFile, "/usr/bin/resolvectl"});
    ASSERT_TRUE(policy.add("utun987", {"10.8.0.1"}, message));
    // Settings made through resolvectl belong to the link and vanish with it. A revert that fails
    // because the device is gone therefore counts as a removal.
    runner.fail("revert", "Failed to resolve interface \"utun987\": No such device");
    EXPECT_TRUE(policy.remove(message)) << message;
    EXPECT_FALSE(recorded());
}

}  // namespace
