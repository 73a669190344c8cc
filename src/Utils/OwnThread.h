#pragma once

#include <QFutureWatcher>
#include <QPromise>
#include <functional>
#include <memory>
#include <thread>

namespace OwnThread {

// Runs work that waits on the person (an elevated run waits for the password dialog's answer, with no limit until
// it runs as root) on a thread of its own rather than a pool, so that neither a quit nor the pool's end at exit waits
// for it. The watcher hears the result; once it is gone, the result goes nowhere.
template <typename T>
void start(QFutureWatcher<T>* watcher, std::function<T()> work) {
    auto promise = std::make_shared<QPromise<T>>();
    watcher->setFuture(promise->future());
    promise->start();
    std::thread([promise, work = std::move(work)] {
        promise->addResult(work());
        promise->finish();
    }).detach();
}

}  // namespace OwnThread
