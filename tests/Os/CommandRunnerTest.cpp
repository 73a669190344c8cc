/*
 * Runs ordinary Unix programs through CommandRunner::run and checks the result it returns:
 * captured output, exit code or signal, and the flags for a timeout, cut output and abandoned
 * input. CommandOptions bounds time and output and supplies input, first the fixed text and then
 * pieces from a callback, where an empty piece ends the input and nullopt gives up the run.
 * Several amounts exceed the 64 KiB a Linux pipe holds by default, so run must cope with full
 * pipes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Os/CommandRunner.h"

using Os::CommandOptions;
using Os::CommandRunner;

TEST(CommandRunnerTest, CapturesStandardOutputAndErrorAndExitCode) {
    auto result = CommandRunner::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.succeeded());
    EXPECT_NE(result.output.find("out\n"), std::string::npos);
    EXPECT_NE(result.output.find("err\n"), std::string::npos);
}

TEST(CommandRunnerTest, StandardErrorCanBeKeptApart) {
    CommandOptions options;
    options.separateErrorOutput = true;
    // The limit holds for each stream apart: "out\n" is exactly 4 bytes and fits, while
    // "err\nmore\n" is 9 and is cut to 4, which sets the flag.
    options.maxOutputBytes = 4;
    auto result = CommandRunner::run({"sh", "-c", "echo out; echo err >&2; echo more >&2"}, options);
    ASSERT_TRUE(result.succeeded()) << result.describe();
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.errorOutput, "err\n");
    EXPECT_TRUE(result.outputTruncated);
}

TEST(CommandRunnerTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    // printf repeats its format for each argument, so each shows up followed by a bar; a shell
    // would have expanded $(id) and *.
    auto result = CommandRunner::run({"printf", "%s|", "a b", "$(id)", ";rm -rf /", "*"});
    ASSERT_TRUE(result.succeeded()) << result.describe();
    EXPECT_EQ(result.output, "a b|$(id)|;rm -rf /|*|");
}

TEST(CommandRunnerTest, MissingProgramIsNotStarted) {
    auto result = CommandRunner::run({"quillmere-no-such-program"});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.error.empty());
    EXPECT_NE(result.describe().find("not started"), std::string::npos);

    EXPECT_FALSE(CommandRunner::run({}).started);
}

TEST(CommandRunnerTest, TimeLimitKillsTheWholeProcessGroup) {
    CommandOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto begin = std::chrono::steady_clock::now();
    // The grandchild holds the output pipe open; the limit must still end the run.
    auto result = CommandRunner::run({"sh", "-c", "sleep 30 & sleep 30"}, options);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(CommandRunnerTest, OutputIsBoundedAndMarkedTruncated) {
    CommandOptions options;
    options.maxOutputBytes = 1000;
    auto result = CommandRunner::run({"head", "-c", "100000", "/dev/zero"}, options);
    // Success means that head wrote all 100000 bytes, so the runner must go on reading after it
    // has kept its 1000; otherwise head would block or be ended by SIGPIPE.
    EXPECT_TRUE(result.succeeded()) << result.describe();
    EXPECT_EQ(result.output.size(), 1000u);
    EXPECT_TRUE(result.outputTruncated);
}

TEST(CommandRunnerTest, InputIsFedToTheProgram) {
    CommandOptions options;
    options.input = std::string(200000, 'x') + "\n";
    auto result = CommandRunner::run({"wc", "-c"}, options);
    ASSERT_TRUE(result.succeeded()) << result.describe();
    EXPECT_EQ(std::stoul(result.output), 200001u);
}

TEST(CommandRunnerTest, StreamedInputFollowsTheFixedInputInOrderUntilAnEmptyText) {
    CommandOptions options;
    options.input = "head ";
    std::vector<std::string> chunks{std::string(300000, 'a'), "middle ", std::string(300000, 'b'), ""};
    std::size_t asked = 0;
    // at() throws when asked beyond the last piece, so a call after the empty text would not go
    // unnoticed. The views point into chunks, which outlives the run.
    options.inputSource = [&]() -> std::optional<std::string_view> { return chunks.at(asked++); };
    // tr -s squeezes runs of a and of b to one letter, so 600000 bytes shrink to a short text that
    // still shows the order.
    auto result = CommandRunner::run({"sh", "-c", "tr -s ab"}, options);
    ASSERT_TRUE(result.succeeded()) << result.describe();
    EXPECT_EQ(result.output, "head amiddle b");
    EXPECT_EQ(asked, chunks.size());
}

TEST(CommandRunnerTest, AbandonedInputKillsTheProgramAndFails) {
    CommandOptions options;
    int asked = 0;
    options.inputSource = [&]() -> std::optional<std::string_view> {
        if (asked++ == 0) return "partial";
        return std::nullopt;
    };
    // The program would pack what it read so far as if it were all; it must not finish.
    auto result = CommandRunner::run({"sh", "-c", "cat >/dev/null; echo finished"}, options);
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(result.inputAbandoned);
    EXPECT_EQ(result.output.find("finished"), std::string::npos);
}

// The time limit is for a command that hangs: a source that is slow but steady, for far longer than the limit,
// must not count against the command.
TEST(CommandRunnerTest, TimeLimitCountsOnlyWhileTheCommandHolds) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::size_t pieceBytes;
        bool timesOut;
    };
    // The limit is 300 ms. Eight pieces at 100 ms take at least 800 ms, yet the first case must
    // pass and count 8 * 65536 = 524288 bytes. In the second, 4 MiB does not fit the pipe and
    // sleep never reads, so writing stalls. In the third, cat takes all 8 KiB and sees the end,
    // then sleep holds on.
    const Case cases[] = {
        {"a command that keeps taking a slow input", {"wc", "-c"}, 64 * 1024, false},
        {"a command that stops taking its input", {"sleep", "30"}, 4 * 1024 * 1024, true},
        {"a command that hangs once its input has ended", {"sh", "-c", "cat >/dev/null; sleep 30"}, 1024, true},
    };
    constexpr int kPieces = 8;
    constexpr auto kBetweenPieces = std::chrono::milliseconds(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandOptions options;
        options.timeout = std::chrono::milliseconds(300);
        // Kept outside the callback because the returned view must stay valid after it returns.
        const std::string piece(c.pieceBytes, 'x');
        int given = 0;
        options.inputSource = [&]() -> std::optional<std::string_view> {
            if (given == kPieces) return "";
            std::this_thread::sleep_for(kBetweenPieces);
            ++given;
            return piece;
        };
        const auto begin = std::chrono::steady_clock::now();
        const auto result = CommandRunner::run(c.argv, options);
        EXPECT_EQ(result.timedOut, c.timesOut) << result.describe();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        if (!c.timesOut) {
            EXPECT_EQ(result.output, std::to_string(kPieces * c.pieceBytes) + "\n");
        }
    }
}

TEST(CommandRunnerTest, ProgramThatIgnoresItsInputDoesNotHurtTheCaller) {
    CommandOptions options;
    // true exits without reading, so writing 1 MiB meets a closed pipe; an unhandled SIGPIPE would
    // kill the test program itself.
    options.input = std::string(1 << 20, 'x');
    auto result = CommandRunner::run({"true"}, options);
    EXPECT_TRUE(result.succeeded()) << result.describe();
}

TEST(CommandRunnerTest, SignalEndingIsReported) {
    auto result = CommandRunner::run({"sh", "-c", "kill -9 $$"});
    EXPECT_EQ(result.signal, 9);
    EXPECT_FALSE(result.succeeded());
}
