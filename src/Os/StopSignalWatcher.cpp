/*
 * Turns stop signals into callbacks on an ordinary thread by way of a pipe. The constructor
 * installs the handler, start launches the reader, and the destructor sends a finish byte through
 * the same pipe. A signal that arrives before start waits in the pipe until the watcher reads it.
 */
#include "Os/StopSignalWatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Os {
namespace {

// Written by the signal handler, so it has to be a plain global.
volatile sig_atomic_t signalWriteDescriptor = -1;
// No signal has the number 0, so this byte cannot be mistaken for one.
constexpr unsigned char kFinishWatcherByte = 0;
constexpr int kStopSignals[] = {SIGTERM, SIGINT};

void onSignal(int signalNumber) {
    // The interrupted code may be about to read errno, which write can change.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    (void)::write(signalWriteDescriptor, &byte, 1);
    errno = savedErrno;
}

void setDisposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kStopSignals) sigaction(signalNumber, &action, nullptr);
}

}  // namespace

StopSignalWatcher::StopSignalWatcher() {
    int descriptors[2];
    if (pipe2(descriptors, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::generic_category().message(errno));
    readDescriptor_ = descriptors[0];
    signalWriteDescriptor = descriptors[1];
    // Comes last because the handler needs the pipe's write end.
    setDisposition(onSignal);
}

StopSignalWatcher::~StopSignalWatcher() {
    setDisposition(SIG_DFL);
    if (watcher_.joinable()) {
        (void)::write(signalWriteDescriptor, &kFinishWatcherByte, 1);
        // Waits for a callback in progress, and for those of signals queued ahead of the finish
        // byte.
        watcher_.join();
    }
    ::close(signalWriteDescriptor);
    signalWriteDescriptor = -1;
    ::close(readDescriptor_);
}

void StopSignalWatcher::start(std::function<void(int signalNumber)> onStopSignal) {
    onStopSignal_ = std::move(onStopSignal);
    watcher_ = std::thread(&StopSignalWatcher::watch, this);
}

void StopSignalWatcher::watch() {
    while (true) {
        unsigned char byte = 0;
        const ssize_t received = ::read(readDescriptor_, &byte, 1);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0 || byte == kFinishWatcherByte) return;
        if (onStopSignal_) onStopSignal_(byte);
    }
}

}  // namespace Os
