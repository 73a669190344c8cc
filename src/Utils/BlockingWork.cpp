#include "Utils/BlockingWork.h"

#include <QThread>
#include <algorithm>

namespace {

// Enough that the few waits of a start, a connection and a quit never queue behind one another.
constexpr int kLeastThreads = 8;

}  // namespace

QThreadPool* BlockingWork::pool() {
    static QThreadPool threads;
    static const bool sized = [] {
        threads.setMaxThreadCount(std::max(kLeastThreads, QThread::idealThreadCount()));
        return true;
    }();
    Q_UNUSED(sized);
    return &threads;
}
