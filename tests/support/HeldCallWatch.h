#pragma once

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

namespace QuillmereTest {

// Watches the GUI thread while a helper call is held: a timer on it ticks every 10 ms, and the hold is let go
// once enough ticks came, or after a deadline when none could come because the GUI thread waited on the call.
class HeldCallWatch {
public:
    static constexpr int kTicks = 5;

    explicit HeldCallWatch(std::atomic<bool>& hold, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        heartbeat.setInterval(10);
        QObject::connect(&heartbeat, &QTimer::timeout, [this] { ++ticks; });
        heartbeat.start();
        releaser = std::thread([this, &hold, deadline] {
            const auto giveUp = std::chrono::steady_clock::now() + deadline;
            while (ticks < kTicks && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            turned = ticks >= kTicks;
            hold = false;
            released = true;
        });
    }
    ~HeldCallWatch() {
        if (releaser.joinable()) releaser.join();
    }

    // Turns the GUI thread until the hold is let go: true when it kept turning while the call was held.
    bool guiThreadKeptTurning() {
        while (!released) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        releaser.join();
        return turned;
    }

private:
    QTimer heartbeat;
    std::atomic<int> ticks{0};
    std::atomic<bool> turned{false};
    std::atomic<bool> released{false};
    std::thread releaser;
};

}  // namespace QuillmereTest
