#include "Utils/ChunkHandOff.h"

#include <utility>

bool ChunkHandOff::put(std::string chunk) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return waiting.size() < mostWaiting || state == State::NotTaking; });
    if (state == State::NotTaking) return false;
    waiting.push_back(std::move(chunk));
    changed.notify_all();
    return true;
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

std::optional<std::string> ChunkHandOff::take() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !waiting.empty() || state != State::Open; });
    if (state == State::Abandoned) return std::nullopt;
    if (waiting.empty()) return std::string();
    std::string chunk = std::move(waiting.front());
    waiting.pop_front();
    changed.notify_all();
    return chunk;
}

void ChunkHandOff::stopTaking() {
    const std::lock_guard lock(mutex);
    state = State::NotTaking;
    waiting.clear();
    changed.notify_all();
}
