/*
 * Exercises a file of key and value pairs that several instances, threads or processes may change
 * at once. Each test works on a path in its own temporary directory. Changes are serialised by a
 * lock file beside the state file, named with ".lock" added, and a change that cannot get the lock
 * within the instance's time limit fails with an error text. The tests cover what is stored, what
 * is refused, and how the lock file is treated.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "Os/StateFile.h"

namespace {

class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillmere-statefile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string directory_;
};

TEST_F(StateFileTest, KeepsValuesAcrossInstancesAndRemovesThem) {
    const Os::StateFile state(directory_ + "/quillmere.state");
    std::string error;
    EXPECT_EQ(state.read("ServiceBinaryHash"), std::nullopt);
    ASSERT_TRUE(state.write("ServiceBinaryHash", "ab12", error)) << error;
    // The value itself contains the separator, so a line has to be split at its first "=". That is
    // also why a key with "=" is refused.
    ASSERT_TRUE(state.write("Other", "x=y", error)) << error;
    ASSERT_TRUE(state.write("ServiceBinaryHash", "cd34", error)) << error;

    // A second instance on the same path sees the values, so they come from the file and not from
    // memory of the first.
    const Os::StateFile reopened(directory_ + "/quillmere.state");
    EXPECT_EQ(reopened.read("ServiceBinaryHash"), "cd34");
    EXPECT_EQ(reopened.read("Other"), "x=y");
    struct stat status {};
    ASSERT_EQ(::stat(state.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    ASSERT_TRUE(reopened.remove("ServiceBinaryHash", error)) << error;
    // Removing a key that is already gone counts as success.
    ASSERT_TRUE(reopened.remove("ServiceBinaryHash", error)) << error;
    EXPECT_EQ(state.read("ServiceBinaryHash"), std::nullopt);
    EXPECT_EQ(state.read("Other"), "x=y");
}

TEST_F(StateFileTest, RefusesKeysAndValuesThatWouldBreakTheFile) {
    const Os::StateFile state(directory_ + "/quillmere.state");
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"", "v"}, {"a=b", "v"}, {"a\nb", "v"}, {"key", "two\nlines"}, {"key", "carriage\rreturn"}}) {
        SCOPED_TRACE(key + " / " + value);
        std::string error;
        EXPECT_FALSE(state.write(key, value, error));
        EXPECT_FALSE(error.empty());
    }
    // A refused pair is turned down before anything is written, so the state file was never
    // created.
    EXPECT_FALSE(std::filesystem::exists(state.path()));
}

TEST_F(StateFileTest, ConcurrentWritersLoseNoValue) {
    constexpr int kWriters = 8;
    constexpr int kValuesPerWriter = 20;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        // Each thread has its own instance, so the file lock has to keep them apart. All 8 × 20 =
        // 160 keys differ; a missing one means that one writer's change overwrote another's.
        writers.emplace_back([this, writer] {
            // A wait long enough for any machine: this is about losing values, not about the wait's limit.
            const Os::StateFile state(directory_ + "/quillmere.state", std::chrono::seconds(60));
            for (int value = 0; value < kValuesPerWriter; ++value) {
                std::string error;
                EXPECT_TRUE(state.write("key" + std::to_string(writer) + "_" + std::to_string(value), "v", error))
                    << error;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const Os::StateFile state(directory_ + "/quillmere.state");
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int value = 0; value < kValuesPerWriter; ++value) {
            EXPECT_EQ(state.read("key" + std::to_string(writer) + "_" + std::to_string(value)), "v");
        }
    }
}

TEST_F(StateFileTest, LockFileIsRootsAloneAndAHeldLockMakesAChangeFailInsteadOfWaitingForever) {
    const std::string path = directory_ + "/quillmere.state";
    const std::string lockPath = path + ".lock";
    // A lock file an older version left open to all.
    std::ofstream(lockPath).put('x');
    ::chmod(lockPath.c_str(), 0644);
    const Os::StateFile state(path, std::chrono::milliseconds(200));
    std::string error;
    ASSERT_TRUE(state.write("key", "v", error)) << error;
    struct stat status {};
    ASSERT_EQ(::stat(lockPath.c_str(), &status), 0);
    // The write has tightened the existing lock file from 0644 to 0600, so other users can no
    // longer open it to hold the lock.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Read access is enough for flock: whoever holds it must not stall the writer for good.
    const int holder = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A flock belongs to the open file description, so this one conflicts with the writer's own
    // open even within the same process.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(state.write("key", "w", error));
    // The limit is 200 ms; five seconds leaves room for a slow machine and still tells a bounded
    // wait from an endless one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(error.find("cannot lock"), std::string::npos) << error;
    // Read while the lock is still held: reading does not fail on it, and the refused write left
    // the old value.
    EXPECT_EQ(state.read("key"), "v");
    ::close(holder);
    EXPECT_TRUE(state.write("key", "w", error)) << error;
}

TEST_F(StateFileTest, ALinkPlantedAsTheLockFileIsNotFollowed) {
    const std::string path = directory_ + "/quillmere.state";
    const std::string target = directory_ + "/elsewhere";
    std::ofstream(target) << "keep";
    ::chmod(target.c_str(), 0644);
    ASSERT_EQ(::symlink(target.c_str(), (path + ".lock").c_str()), 0);
    std::string error;
    EXPECT_FALSE(Os::StateFile(path).write("key", "v", error));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // The mode is still 0644, so the tightening to 0600 did not reach the file behind the link.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

}  // namespace
