/*
 * Runs one operation at a time and keeps later ones in first-in, first-out order, each with a
 * steady-clock deadline. An operation counts as running until its owner calls finish(), which
 * starts the next. One timer, set for the front entry, gives up those that waited too long.
 */
#include "UpdateOperationQueue.h"

#include <algorithm>

UpdateOperationQueue::UpdateOperationQueue(std::shared_ptr<LinkClock> clock, int waitMs)
    : clock_(std::move(clock)), waitMs_(waitMs), deadline_(clock_->createTimer(true)) {
    deadline_->setCallback([this] { giveUpOverdue(); });
}

int UpdateOperationQueue::enqueue(std::function<void()> start, std::function<void()> giveUp) {
    const int ticket = nextTicket_++;
    if (!running_) {
        // Set before start() runs, so an operation that enqueues another from inside its own start
        // finds the queue busy and the new one waits.
        running_ = true;
        start();
        return ticket;
    }
    waiting_.push_back({ticket, clock_->steadyMs() + waitMs_, std::move(start), std::move(giveUp)});
    armDeadline();
    return ticket;
}

void UpdateOperationQueue::finish() {
    running_ = false;
    if (waiting_.empty()) return;
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    armDeadline();
    running_ = true;
    next.start();
}

bool UpdateOperationQueue::withdraw(int ticket) {
    const auto found =
        std::find_if(waiting_.begin(), waiting_.end(), [ticket](const Waiting& w) { return w.ticket == ticket; });
    if (found == waiting_.end()) return false;
    waiting_.erase(found);
    armDeadline();
    return true;
}

void UpdateOperationQueue::clear() {
    running_ = false;
    waiting_.clear();
    deadline_->stop();
}

// All wait equally long, so the first in the line is the first due.
void UpdateOperationQueue::armDeadline() {
    if (waiting_.empty()) {
        deadline_->stop();
        return;
    }
    deadline_->start(static_cast<int>(std::max<qint64>(0, waiting_.front().deadlineMs - clock_->steadyMs())));
}

void UpdateOperationQueue::giveUpOverdue() {
    while (!waiting_.empty() && waiting_.front().deadlineMs <= clock_->steadyMs()) {
        // Taken off the list before its callback runs, so a giveUp that enqueues, withdraws or
        // clears cannot disturb the entry in use.
        Waiting overdue = std::move(waiting_.front());
        waiting_.pop_front();
        overdue.giveUp();
    }
    armDeadline();
}
