#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Os/CommandRunner.h"

namespace QuillmereTest {

// Test hosts as network namespaces. Every namespace, veth pair, background process and scratch
// directory a test makes is removed in TearDown. Each namespace has its own /var/run/wireguard and its
// own resolver file in place of /etc/resolv.conf, which its helpers manage.
// Where namespaces cannot be made (not root, no netns support), the test is skipped, except
// under CI=true, where it fails.
class NetworkNamespaceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new namespace with loopback up; its name is unique on the machine.
    std::string addNamespace();
    // A veth pair between two namespaces, each end with an address (with prefix) and up.
    void connect(const std::string& namespaceA, const std::string& interfaceA, const std::string& addressA,
                 const std::string& namespaceB, const std::string& interfaceB, const std::string& addressB);

    // argv wrapped so that it runs inside the namespace, with the namespace's /var/run/wireguard and resolver file.
    std::vector<std::string> inNamespace(const std::string& name, const std::vector<std::string>& argv) const;
    Os::CommandResult run(const std::string& name, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Like run, but fails the test with the command's output when it does not succeed.
    std::string runOk(const std::string& name, const std::vector<std::string>& argv) const;
    // Starts a long-running program in the namespace; its output goes to logPath. Ended in TearDown.
    pid_t start(const std::string& name, const std::vector<std::string>& argv, const std::string& logPath);
    // Sends SIGTERM and waits up to the limit; true when it exited in time.
    bool stop(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // True once a started program has exited by itself; it is then collected and no longer ended in TearDown.
    // waitStatus, when given, gets how it ended (as waitpid tells it).
    bool ended(pid_t pid, int* waitStatus = nullptr);

    // Runs work in this process on a thread of its own that has joined the namespace (namespaces are
    // per thread), for code under test that reads the network itself.
    void runInNamespace(const std::string& name, const std::function<void()>& work) const;
    // Runs work on this (the event loop's) thread inside the namespace, then returns the thread to its own:
    // sockets made there stay in the namespace, while their timers and signals run here.
    void onThisThreadIn(const std::string& name, const std::function<void()>& work) const;

    std::string wireguardDirectory(const std::string& name) const;
    // What the namespace's programs read as /etc/resolv.conf: at first only the namespace's own loopback.
    std::string resolverFile(const std::string& name) const;
    const std::string& scratchDirectory() const { return scratch_; }

private:
    std::string scratch_;
    std::vector<std::string> namespaces_;
    std::vector<pid_t> processes_;
};

// CI=true: tests that cannot make what they need fail instead of being skipped.
bool underCi();

// Polls until the predicate holds or the limit passes; looks once more at the limit.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

}  // namespace QuillmereTest
