#include "Os/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "Os/SpawnSignals.h"

extern char** environ;

namespace Os {
namespace {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool makePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd, std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// A socket pair rather than a pipe, so that a child that exits without reading its input
// gives EPIPE on send (MSG_NOSIGNAL) instead of a SIGPIPE for the whole caller.
bool makeInputChannel(FileDescriptor& childEnd, FileDescriptor& ourEnd, std::string& error) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    ::shutdown(fds[0], SHUT_WR);
    childEnd.reset(fds[0]);
    ourEnd.reset(fds[1]);
    return true;
}

std::vector<char*> toArgv(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    return raw;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// One pipe the child writes to, and where its bytes go.
struct OutputChannel {
    FileDescriptor& fd;
    std::string& text;
};

// Reads what is there; closes the channel at the end of its pipe.
void readInto(OutputChannel& channel, const CommandOptions& options, CommandResult& result) {
    char buffer[16384];
    ssize_t n = ::read(channel.fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        channel.fd.reset();
        return;
    }
    std::size_t room = options.maxOutputBytes - channel.text.size();
    std::size_t keep = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
    channel.text.append(buffer, keep);
    if (keep < static_cast<std::size_t>(n)) result.outputTruncated = true;
}

// Watches the output for one whole line, looking at each byte once.
class LineWatch {
public:
    explicit LineWatch(const std::string& line) : line_(line), seen_(line.empty()) {}
    bool seen() const { return seen_; }
    // Looks at the lines completed since the last call.
    void scan(const std::string& output) {
        for (std::size_t end = output.find('\n', lineStart_); !seen_ && end != std::string::npos;
             end = output.find('\n', lineStart_)) {
            seen_ = output.compare(lineStart_, end - lineStart_, line_) == 0;
            lineStart_ = end + 1;
        }
    }

private:
    const std::string& line_;
    bool seen_;
    std::size_t lineStart_ = 0;
};

enum class PumpEnd { Done, TimedOut, InputAbandoned };

// Feeds the child's input and collects its outputs until every output pipe is done or the deadline passes.
// Each piece of input the child takes, and each new piece the source gives, moves the deadline on. With a line to
// wait for, there is no deadline until the child has written it.
PumpEnd pumpUntilDone(FileDescriptor& inputFd, std::vector<OutputChannel>& outputs, const CommandOptions& options,
                      CommandResult& result, std::chrono::steady_clock::time_point& deadline) {
    const auto renewDeadline = [&] { deadline = std::chrono::steady_clock::now() + options.timeout; };
    renewDeadline();
    std::string_view pending = options.input;
    std::size_t inputWritten = 0;
    LineWatch limitStart(options.limitStartsAtLine);
    for (;;) {
        if (inputFd.get() >= 0 && inputWritten == pending.size()) {
            const std::optional<std::string_view> more =
                options.inputSource ? options.inputSource() : std::string_view();
            if (!more) return PumpEnd::InputAbandoned;
            if (more->empty()) inputFd.reset();
            pending = *more;
            inputWritten = 0;
            renewDeadline();
        }
        std::vector<pollfd> fds;
        std::vector<OutputChannel*> polled;
        for (OutputChannel& channel : outputs) {
            if (channel.fd.get() < 0) continue;
            fds.push_back({channel.fd.get(), POLLIN, 0});
            polled.push_back(&channel);
        }
        if (polled.empty()) {
            // A child that closed its output without the line still gets the limit to exit.
            if (!limitStart.seen()) renewDeadline();
            return PumpEnd::Done;
        }
        const bool feedingInput = inputFd.get() >= 0;
        if (feedingInput) fds.push_back({inputFd.get(), POLLOUT, 0});
        int ready = ::poll(fds.data(), fds.size(), limitStart.seen() ? remainingMs(deadline) : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return PumpEnd::TimedOut;
        if (feedingInput && (fds.back().revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::send(inputFd.get(), pending.data() + inputWritten, pending.size() - inputWritten,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                inputWritten += static_cast<std::size_t>(n);
                renewDeadline();
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) inputFd.reset();
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readInto(*polled[i], options, result);
        }
        if (!limitStart.seen()) {
            limitStart.scan(result.output);
            if (limitStart.seen()) renewDeadline();
        }
    }
}

void noteEnd(int status, CommandResult& result) {
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Kills the child's process group. False when the child itself cannot be signalled: it runs as another user (a
// set-uid elevator made it root), and nothing of ours can end it.
bool endGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    return ::kill(pid, SIGKILL) == 0 || errno != EPERM;
}

// Waits for the child. False when it was still running at the deadline and could not be ended.
bool waitForChild(pid_t pid, std::chrono::steady_clock::time_point deadline, CommandResult& result) {
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            result.error = std::string("waitpid: ") + std::strerror(errno);
            return true;
        }
        if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            if (!endGroup(pid)) return false;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (done == 0) ::usleep(1000);
    }
    noteEnd(status, result);
    return true;
}

// A child that outlived the limit and cannot be ended: a thread of its own reads and drops what it writes (so that
// it neither blocks on a full pipe nor dies of a closed one), reaps it once it ends and tells how.
void collectInBackground(pid_t pid, std::vector<int> outputs, std::function<void(const CommandResult&)> whenEnds) {
    std::thread([pid, outputs = std::move(outputs), whenEnds = std::move(whenEnds)]() mutable {
        // Without a descriptor for its end (an old kernel), its end is its output's end.
        // The C library's declaration of pidfd_open lacks C linkage in its header; the call itself is plain.
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        for (;;) {
            std::vector<pollfd> fds;
            for (int fd : outputs) {
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            }
            if (fds.empty()) break;
            if (ended >= 0) fds.push_back({ended, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (ended >= 0 && (fds.back().revents & POLLIN)) break;
            for (int& fd : outputs) {
                const auto polled = std::find_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
                if (fd < 0 || polled == fds.end() || !(polled->revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[16384];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
        for (int fd : outputs) {
            if (fd >= 0) ::close(fd);
        }
        if (ended >= 0) ::close(ended);
        int status = 0;
        pid_t done = -1;
        while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        CommandResult end;
        end.started = true;
        if (done == pid) {
            noteEnd(status, end);
        } else {
            end.error = std::string("waitpid: ") + std::strerror(errno);
        }
        if (whenEnds) whenEnds(end);
    }).detach();
}

}  // namespace

std::string CommandResult::describe() const {
    if (!started) return "not started: " + error;
    if (timedOut && leftRunning) return "timed out, and still running as another user";
    if (timedOut) return "timed out";
    if (inputAbandoned) return "its input was abandoned";
    if (signal != 0) return "killed by signal " + std::to_string(signal);
    return "exit code " + std::to_string(exitCode);
}

CommandResult CommandRunner::run(const std::vector<std::string>& argv, const CommandOptions& options) {
    CommandResult result;
    if (argv.empty() || argv.front().empty()) {
        result.error = "empty command";
        return result;
    }
    FileDescriptor outputRead, outputWrite, errorRead, errorWrite, inputRead, inputWrite;
    if (!makePipe(outputRead, outputWrite, result.error)) return result;
    if (options.separateErrorOutput && !makePipe(errorRead, errorWrite, result.error)) return result;
    const bool hasInput = !options.input.empty() || options.inputSource;
    if (hasInput && !makeInputChannel(inputRead, inputWrite, result.error)) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputRead.get() >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, options.separateErrorOutput ? errorWrite.get() : outputWrite.get(),
                                     STDERR_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that a time-out ends whatever the command started too.
    posix_spawnattr_setpgroup(&attributes, 0);
    setFreshSignals(attributes, POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    auto raw = toArgv(argv);
    int spawnError = ::posix_spawnp(&pid, raw[0], &actions, &attributes, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        result.error = argv.front() + ": " + std::strerror(spawnError);
        return result;
    }
    result.started = true;
    outputWrite.reset();
    errorWrite.reset();
    inputRead.reset();

    std::chrono::steady_clock::time_point deadline;
    std::vector<OutputChannel> outputs{{outputRead, result.output}};
    if (options.separateErrorOutput) outputs.push_back({errorRead, result.errorOutput});
    const PumpEnd end = pumpUntilDone(inputWrite, outputs, options, result, deadline);
    bool ended = true;
    if (end != PumpEnd::Done) {
        result.timedOut = end == PumpEnd::TimedOut;
        result.inputAbandoned = end == PumpEnd::InputAbandoned;
        ended = endGroup(pid);
    }
    if (ended && waitForChild(pid, deadline, result)) return result;
    // Waiting on would block the caller for as long as the child takes, which nothing here can shorten.
    result.leftRunning = true;
    inputWrite.reset();
    collectInBackground(pid, {outputRead.release(), errorRead.release()}, options.whenLeftRunningEnds);
    return result;
}

}  // namespace Os
