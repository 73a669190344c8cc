#pragma once

#include <chrono>
#include <string>
#include <vector>

// A datagram socket that stands in for the system log: while it lives, QUILLMERE_SYSLOG_SOCKET points
// the programs' system-log entries at it (also those of forked children).
class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    // Every datagram that arrives until none has come for `quiet`.
    std::vector<std::string> receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

private:
    std::string directory_;
    std::string socketPath_;
    int socket_ = -1;
    bool hadPreviousValue_ = false;
    std::string previousValue_;
};
