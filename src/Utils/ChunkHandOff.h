#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Hands chunks of a stream from the thread that makes them to the thread that sends them on. A chunk is given
// (the hand-off keeps it) or only lent (its bytes stay where the maker holds them, never copied); the maker
// waits until all it gave or lent is sent before it reuses those bytes, which also bounds what is held.
class ChunkHandOff {
public:
    // False when the sender has stopped taking: the chunk is dropped and the maker need make no more.
    bool put(std::string chunk);
    bool lend(std::string_view chunk);
    // Waits until the sender is done with every chunk so far; false when it stopped taking instead.
    bool waitUntilSent();
    // The maker's end: the sender's next take after the last chunk gives an empty text (finished) or none
    // (abandoned: what was sent must not be used).
    void finish();
    void abandon();

    // Waits for the next chunk, which stays valid until the next call: calling again says it has been sent.
    std::optional<std::string_view> take();
    // The sender's end: makes no maker wait for it any more.
    void stopTaking();

private:
    struct Chunk {
        std::string given;
        std::string_view lent;
        std::string_view text() const { return lent.data() ? lent : std::string_view(given); }
    };
    enum class State { Open, Finished, Abandoned, NotTaking };

    bool add(Chunk chunk);

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> waiting;
    std::optional<Chunk> sending;
    State state = State::Open;
};
