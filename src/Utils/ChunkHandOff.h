#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// Hands chunks of a stream from the thread that makes them to the thread that sends them on, holding only a
// few at a time: the maker waits while the sender is behind.
class ChunkHandOff {
public:
    explicit ChunkHandOff(std::size_t mostWaiting) : mostWaiting(mostWaiting) {}

    // False when the sender has stopped taking: the chunk is dropped and the maker need make no more.
    bool put(std::string chunk);
    // The maker's end: the sender's next take after the last chunk gives an empty text (finished) or none
    // (abandoned: what was sent must not be used).
    void finish();
    void abandon();

    // Waits for the next chunk.
    std::optional<std::string> take();
    // The sender's end: makes no maker wait for it any more.
    void stopTaking();

private:
    enum class State { Open, Finished, Abandoned, NotTaking };

    const std::size_t mostWaiting;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> waiting;
    State state = State::Open;
};
