#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Changes to a server tunnel's peers, run one at a time in the order they were queued: a change that waits on the
// helper holds the changes after it, never the GUI thread. A change hands its helper call the callback that
// Completion::then makes; it runs on the GUI thread and does nothing once the queue is gone, so a late outcome
// never reaches an object that went with it.
class PeerChangeQueue {
    struct State;

public:
    class Completion {
    public:
        // Applies the helper call's outcome, then starts the next change.
        template <typename Apply>
        auto then(Apply apply) const {
            return [weak = state, apply = std::move(apply)](auto&&... outcome) {
                const std::shared_ptr<State> alive = weak.lock();
                if (!alive || alive->closed) return;
                apply(std::forward<decltype(outcome)>(outcome)...);
                finished(alive);
            };
        }
        // For a change that made no helper call.
        void now() const {
            then([] {})();
        }

    private:
        friend class PeerChangeQueue;
        explicit Completion(std::weak_ptr<State> state) : state(std::move(state)) {}
        static void finished(const std::shared_ptr<State>& state);

        std::weak_ptr<State> state;
    };
    using Change = std::function<void(Completion)>;

    PeerChangeQueue();
    ~PeerChangeQueue();
    PeerChangeQueue(const PeerChangeQueue&) = delete;
    PeerChangeQueue& operator=(const PeerChangeQueue&) = delete;

    void push(Change change);
    // For the change that runs now: these follow it at once, in this order, ahead of anything queued meanwhile, so
    // what it read stays true for them.
    void pushNext(std::vector<Change> next);

private:
    struct State {
        std::deque<Change> queued;
        bool inFlight = false;
        bool starting = false;
        // The queue went while a change ran.
        bool closed = false;
    };

    static void startNext(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state;
};
