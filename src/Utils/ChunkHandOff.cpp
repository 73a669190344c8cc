/*
 * Passes chunks of a stream from a writing thread to a reading one through a queue under one
 * mutex, with one condition variable for both directions. The writer adds chunks, then calls
 * finish or abandon; the reader loops on take, and sending holds the chunk it is working on.
 */
#include "Utils/ChunkHandOff.h"

#include <utility>

bool ChunkHandOff::put(std::string chunk) { return add({std::move(chunk), {}}); }

// Only the view is queued, so the caller keeps the bytes alive until waitUntilSent returns.
bool ChunkHandOff::lend(std::string_view chunk) { return add({{}, chunk}); }

bool ChunkHandOff::add(Chunk chunk) {
    const std::lock_guard lock(mutex);
    if (state == State::NotTaking) return false;
    // An empty chunk would read as the end of the stream.
    if (!chunk.text().empty()) waiting.push_back(std::move(chunk));
    changed.notify_all();
    return true;
}

bool ChunkHandOff::waitUntilSent() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return (waiting.empty() && !sending) || state == State::NotTaking; });
    return state != State::NotTaking;
}

void ChunkHandOff::finish() {
    const std::lock_guard lock(mutex);
    if (state == State::Open) state = State::Finished;
    changed.notify_all();
}

void ChunkHandOff::abandon() {
    const std::lock_guard lock(mutex);
    if (state == State::Open) state = State::Abandoned;
    changed.notify_all();
}

std::optional<std::string_view> ChunkHandOff::take() {
    std::unique_lock lock(mutex);
    // Asking for the next chunk marks the last one as sent, so a returned view is valid only until
    // the next take or stopTaking.
    sending.reset();
    changed.notify_all();
    changed.wait(lock, [this] { return !waiting.empty() || state != State::Open; });
    // Abandoned ends the stream even with chunks still waiting; Finished hands those out first.
    if (state == State::Abandoned) return std::nullopt;
    if (waiting.empty()) return std::string_view();
    sending = std::move(waiting.front());
    waiting.pop_front();
    return sending->text();
}

void ChunkHandOff::stopTaking() {
    const std::lock_guard lock(mutex);
    state = State::NotTaking;
    waiting.clear();
    sending.reset();
    changed.notify_all();
}
