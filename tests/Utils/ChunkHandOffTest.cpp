/*
 * Plays a maker thread, run through std::async, against the test thread as the sender. The maker
 * puts or lends chunks and the sender takes them; the two meet in waitUntilSent(), whose result
 * tells the maker whether the sender went on or gave up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "Utils/ChunkHandOff.h"

namespace {

// A lent chunk's bytes are the maker's: it may reuse them only once the sender has asked for what follows.
TEST(ChunkHandOffTest, MakerWaitsUntilTheSenderIsDoneWithALentChunk) {
    ChunkHandOff handOff;
    const std::string buffer = "lent bytes";
    std::atomic<bool> returned = false;
    auto maker = std::async(std::launch::async, [&] {
        handOff.put("header");
        handOff.lend(buffer);
        const bool sent = handOff.waitUntilSent();
        returned = true;
        handOff.finish();
        return sent;
    });

    EXPECT_EQ(handOff.take(), "header");
    EXPECT_EQ(handOff.take(), "lent bytes");
    // The pause gives a maker that returns too early the time to set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "the maker went on while the sender still held its bytes";

    // Asking for what follows releases the maker, whose finish() then ends this take with an empty
    // chunk.
    EXPECT_EQ(handOff.take(), "");
    EXPECT_TRUE(maker.get());
}

TEST(ChunkHandOffTest, SenderThatStopsTakingReleasesTheMaker) {
    ChunkHandOff handOff;
    const std::string buffer = "lent bytes";
    auto maker = std::async(std::launch::async, [&] {
        handOff.lend(buffer);
        return handOff.waitUntilSent();
    });

    EXPECT_EQ(handOff.take(), "lent bytes");
    handOff.stopTaking();
    EXPECT_FALSE(maker.get());
    // After stopTaking() a put fails as well, so a maker learns at its next chunk that nobody
    // takes it.
    EXPECT_FALSE(handOff.put("more"));
}

}  // namespace
