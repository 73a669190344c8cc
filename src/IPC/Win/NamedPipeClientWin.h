#pragma once

#include <QMap>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Os/LocalSocketClient.h"
#include "Utils/CriticalErrorType.h"

// The program's end of the helper's command socket: one connection kept open and checked before each
// request, reconnected once when it broke, one request and one reply at a time for all threads (a STUN
// exchange, which may wait seconds for its server, holds the others for that time).
// Requests and replies are UTF-16 texts in length-prefixed frames.
class NamedPipeClientWin {
public:
    struct NatTypeReply {
        bool complete = false;
        std::u16string behavior;
        std::u16string filtering;
        std::u16string externalIp;

        // The reading of a NAT_TYPE_CHECK_ASYNC or NAT_TYPE_RESULT reply.
        static NatTypeReply fromReply(const std::u16string& reply);
    };

    using ErrorReporter =
        std::function<void(CriticalErrorType type, const QString& message, const QMap<QString, QString>& context)>;

    // How connection attempts are spaced. Tests replace the sleep so that five failed attempts take no time.
    struct ConnectPacing {
        // How long one attempt waits for a helper that is too busy to take the connection.
        std::chrono::milliseconds busyWaitLimit{5000};
        std::chrono::milliseconds pauseAfterFailedAttempt{1000};
        std::function<void(std::chrono::milliseconds)> sleep;
    };

    static constexpr int kConnectAttempts = 5;

    // Failures are reported to the crash reporter.
    explicit NamedPipeClientWin(std::string pipeName);
    NamedPipeClientWin(std::string pipeName, ErrorReporter reporter, ConnectPacing pacing);
    NamedPipeClientWin(const NamedPipeClientWin&) = delete;
    NamedPipeClientWin& operator=(const NamedPipeClientWin&) = delete;

    // Takes no lock: called once right after construction, otherwise from within an exchange.
    void connect();
    bool isConnected() const { return connected_.load(); }
    // Never throws: a failed (re)connection is logged and answered with false.
    bool ensureConnected();
    void invalidate();
    // One frame each way; called with the request mutex held.
    void writeMessage(const std::u16string& text);
    std::u16string readMessage();

    std::u16string sendAndReceive(const std::u16string& request);
    // Sends without reading the reply (SHUTDOWN).
    void sendMessage(const std::u16string& request);

    // Both never throw: a failure leaves its reason in configurationError() for the calling thread only.
    bool setConfiguration(const std::u16string& interfaceName, const std::vector<std::u16string>& lines);
    bool setIncrementalConfiguration(const std::u16string& interfaceName, const std::vector<std::u16string>& lines);
    std::u16string configurationError() const;

    // The mapped address and port the STUN server saw; empty for any other reply.
    std::u16string stunBind(std::uint16_t localPort, const std::u16string& stunHost, std::uint16_t stunPort);
    NatTypeReply checkNatTypeAsync(std::uint16_t localPort);
    NatTypeReply getNatTypeResult();
    bool setServerEndpointIp(const std::u16string& host, const std::u16string& interfaceName);
    bool updateRoutingExceptionsForInterface(const std::u16string& interfaceName);

private:
    bool sendConfiguration(const std::u16string& command, const std::u16string& interfaceName,
                           const std::vector<std::u16string>& lines);
    void writeBytes(const std::string& bytes, const char* part, const char* description);
    void readBytes(char* data, std::size_t size, const char* part, const char* description);
    void setConfigurationError(const std::u16string& error);

    const std::string pipeName_;
    Os::LocalSocketClient socket_;
    std::atomic<bool> connected_{false};
    // Held for a whole exchange, reconnection included.
    std::mutex requestMutex_;
    const ErrorReporter reporter_;
    const ConnectPacing pacing_;
};
