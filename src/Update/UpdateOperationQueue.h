#pragma once

#include <functional>
#include <list>
#include <memory>

#include "Signalling/LinkClock.h"

// Lets the update feed's operations run one at a time without blocking: one asked for while another runs waits
// for it, at most waitMs on the clock's steady time (a system time set meanwhile neither ends nor lengthens the
// wait), and is given up after that.
class UpdateOperationQueue {
public:
    UpdateOperationQueue(std::shared_ptr<LinkClock> clock, int waitMs);

    // Runs start at once when nothing runs, else when the running operation finishes; giveUp instead when that
    // takes longer than the wait. The ticket names the operation for withdraw.
    int enqueue(std::function<void()> start, std::function<void()> giveUp);
    // The running operation has ended: the next waiting one starts.
    void finish();
    // A waiting operation leaves without either callback; false when it is not waiting.
    bool withdraw(int ticket);
    bool isBusy() const { return running_; }
    // Forgets the running operation and every waiting one.
    void clear();

private:
    struct Waiting {
        int ticket;
        qint64 deadlineMs;
        std::function<void()> start;
        std::function<void()> giveUp;
    };

    void armDeadline();
    void giveUpOverdue();

    std::shared_ptr<LinkClock> clock_;
    int waitMs_;
    std::unique_ptr<LinkTimer> deadline_;
    std::list<Waiting> waiting_;
    bool running_ = false;
    int nextTicket_ = 1;
};
