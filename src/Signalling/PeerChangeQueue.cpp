#include "Signalling/PeerChangeQueue.h"

#include <iterator>

PeerChangeQueue::PeerChangeQueue() : state(std::make_shared<State>()) {}

PeerChangeQueue::~PeerChangeQueue() {
    state->closed = true;
    state->queued.clear();
}

void PeerChangeQueue::push(Change change) {
    state->queued.push_back(std::move(change));
    // Held here: a change's outcome may end the owner of this queue.
    const std::shared_ptr<State> held = state;
    startNext(held);
}

void PeerChangeQueue::pushNext(std::vector<Change> next) {
    state->queued.insert(state->queued.begin(), std::make_move_iterator(next.begin()),
                         std::make_move_iterator(next.end()));
    const std::shared_ptr<State> held = state;
    startNext(held);
}

void PeerChangeQueue::Completion::finished(const std::shared_ptr<State>& state) {
    state->inFlight = false;
    startNext(state);
}

// A change may finish at once (a refused call, nothing to ask): the loop takes those without recursing.
void PeerChangeQueue::startNext(const std::shared_ptr<State>& state) {
    if (state->starting) return;
    state->starting = true;
    while (!state->inFlight && !state->closed && !state->queued.empty()) {
        const Change change = std::move(state->queued.front());
        state->queued.pop_front();
        state->inFlight = true;
        change(Completion(state));
    }
    state->starting = false;
}
