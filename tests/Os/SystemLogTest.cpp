/*
 * Sends log entries to a captured syslog socket and compares the datagrams received with the
 * expected lines. It covers ordinary error reports, the socket and header prepared for use in a
 * signal handler, and a destination that does not exist.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "Os/ProcessIdentity.h"
#include "Os/SystemLog.h"
#include "SyslogCapture.h"

namespace {

TEST(SystemLogTest, EntriesArriveAsRfc3164LinesWithTheSourceIdentity) {
    SyslogCapture capture;
    Os::SystemLog::reportError(Os::SystemLog::Source::Program, "program failed");
    Os::SystemLog::reportError(Os::SystemLog::Source::Helper, "helper failed: line\nwith break");
    const std::vector<std::string> received = capture.receive();
    ASSERT_EQ(received.size(), 2u);
    const std::string pid = std::to_string(Os::ProcessIdentity::processId());
    // Month, day padded with a space to two places, time and host name, as in "Jan  5 10:20:30
    // host ".
    const std::string clock = R"([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ )";
    // The number in front is facility × 8 + severity: user (1) and error (3) give 11, and daemon
    // (3) with error gives 27 for the helper.
    EXPECT_TRUE(
        std::regex_match(received[0], std::regex("<11>" + clock + "Quillmere\\[" + pid + "\\]: program failed")))
        << received[0];
    EXPECT_TRUE(std::regex_match(
        received[1], std::regex("<27>" + clock + "QuillmereHelper\\[" + pid + "\\]: helper failed: line\nwith break")))
        << received[1];
}

TEST(SystemLogTest, SignalContextSocketIsConnectedInAdvance) {
    SyslogCapture capture;
    const int descriptor = Os::SystemLog::connectForSignalContext();
    ASSERT_GE(descriptor, 0);
    const std::string datagram = Os::SystemLog::signalContextHeader(Os::SystemLog::Source::Helper) + "crashed";
    ASSERT_EQ(send(descriptor, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    close(descriptor);
    const std::vector<std::string> received = capture.receive();
    ASSERT_EQ(received.size(), 1u);
    // This header carries no time or host name.
    EXPECT_EQ(received[0], "<27>QuillmereHelper[" + std::to_string(Os::ProcessIdentity::processId()) + "]: crashed");
}

TEST(SystemLogTest, MissingDestinationIsSilent) {
    setenv(Os::SystemLog::kSocketEnvironmentVariable, "/nonexistent/quillmere/log.sock", 1);
    // With nothing to connect to, the caller gets -1 and must not send.
    EXPECT_EQ(Os::SystemLog::connectForSignalContext(), -1);
    Os::SystemLog::reportError(Os::SystemLog::Source::Program, "nobody listens");
    unsetenv(Os::SystemLog::kSocketEnvironmentVariable);
}

}  // namespace
