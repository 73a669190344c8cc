/*
 * Carries requests to the helper and replies back over one socket. An exchange takes the request
 * mutex, makes sure of the connection, writes one frame and reads one; if that fails, the socket
 * is closed so that the next exchange starts on a fresh stream. The command methods build a
 * request text on top of this and interpret the reply text. Transport errors reach callers of
 * sendAndReceive as exceptions, while the configuration methods turn them into false and a reason
 * kept per thread.
 */
#include "IPC/Win/NamedPipeClientWin.h"

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "IPC/PipeFrame.h"
#include "Utils/LogRedaction.h"
#include "Utils/Logger.h"
#include "Utils/SentryLogUploadManager.h"

namespace {

constexpr char16_t kLineFeed = u'\n';

// Per thread: applies run on several threads at once, and each must read the reason of its own request.
thread_local std::u16string configurationFailure;

void logDebug(const QString& message) { Logger::debug(message, QString(), 0); }
void logInfo(const QString& message) { Logger::info(message, QString(), 0); }
void logWarning(const QString& message) { Logger::warning(message, QString(), 0); }
void logError(const QString& message) { Logger::error(message, QString(), 0); }

// Maps each byte to one unit and does not decode UTF-8. Without the unsigned cast, a byte from
// 0x80 up could be sign-extended into a unit such as 0xFF80.
std::u16string widen(const std::string& text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (const char character : text) wide.push_back(static_cast<unsigned char>(character));
    return wide;
}

QString toQString(const std::u16string& text) { return QString::fromStdU16String(text); }

bool startsWith(const std::u16string& text, std::u16string_view prefix) { return text.starts_with(prefix); }

bool contains(const std::u16string& text, std::u16string_view part) { return text.find(part) != std::u16string::npos; }

// The helper is not there yet (no socket, nobody listening) or too busy to take the connection.
bool isWorthRetrying(int error) { return error == ENOENT || error == ECONNREFUSED || error == EAGAIN; }

// The range from tab to carriage return includes the line feed, so nextWord also ends a word at
// the end of a line.
bool isBlank(char16_t unit) { return unit == u' ' || (unit >= u'\t' && unit <= u'\r'); }

// Leaves position just behind the word, on the blank or at the end of the text, so calls can
// follow one another. When no word is left it returns an empty string.
std::u16string nextWord(const std::u16string& text, std::size_t& position) {
    while (position < text.size() && isBlank(text[position])) ++position;
    const std::size_t start = position;
    while (position < text.size() && !isBlank(text[position])) ++position;
    return text.substr(start, position - start);
}

// These are sent every few hundred milliseconds while a tunnel is checked; logging them would fill the log.
bool isPollingRequest(const std::u16string& text) {
    return startsWith(text, u"GET_CONFIGURATION") || startsWith(text, u"GET_HEALTH_CHECK_DATA") ||
           startsWith(text, u"NAT_TYPE_RESULT");
}

void reportToCrashReporter(CriticalErrorType type, const QString& message, const QMap<QString, QString>& context) {
    SentryLogUploadManager::instance()->reportError(type, message, context);
}

void sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace

NamedPipeClientWin::NatTypeReply NamedPipeClientWin::NatTypeReply::fromReply(const std::u16string& reply) {
    NatTypeReply result;
    if (reply == u"NAT_TYPE_PENDING") return result;
    // Every reply except the pending one counts as complete, even one without the prefix, whose
    // text fields stay empty.
    result.complete = true;
    constexpr std::u16string_view kPrefix = u"NAT_TYPE ";
    if (!startsWith(reply, kPrefix)) return result;
    std::size_t position = kPrefix.size();
    result.behavior = nextWord(reply, position);
    result.filtering = nextWord(reply, position);
    // The address is the rest of the line, not a word. For "NAT_TYPE A B C" position stands on the
    // blank before C, which is why one leading blank is removed below.
    const std::size_t lineEnd = reply.find(kLineFeed, position);
    result.externalIp = reply.substr(position, lineEnd == std::u16string::npos ? lineEnd : lineEnd - position);
    if (startsWith(result.externalIp, u" ")) result.externalIp.erase(0, 1);
    return result;
}

// The default pacing has no sleep function, which makes connect fall back to sleepFor.
NamedPipeClientWin::NamedPipeClientWin(std::string pipeName)
    : NamedPipeClientWin(std::move(pipeName), reportToCrashReporter, ConnectPacing{}) {}

NamedPipeClientWin::NamedPipeClientWin(std::string pipeName, ErrorReporter reporter, ConnectPacing pacing)
    : pipeName_(std::move(pipeName)), reporter_(std::move(reporter)), pacing_(std::move(pacing)) {}

// Returns only with an open connection and throws otherwise. With the default pacing, five
// attempts that each use up the busy limit of 5000 ms and the pause of 1000 ms take about 30
// seconds, and within an exchange the other threads wait for the mutex all that time.
void NamedPipeClientWin::connect() {
    if (socket_.isOpen()) {
        logInfo("[NamedPipeClientWin] Connection already established. Skipping reconnect.");
        return;
    }
    const QString pipeName = QString::fromStdString(pipeName_);
    logInfo(QStringLiteral("[NamedPipeClientWin] Attempting to connect to pipe: %1").arg(pipeName));
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        const int error = socket_.connect(pipeName_, pacing_.busyWaitLimit);
        if (error == 0) {
            connected_ = true;
            logInfo(QStringLiteral("[NamedPipeClientWin] Connected to named pipe on attempt %1.").arg(attempt));
            return;
        }
        // Other errors would not go away by waiting, so they end the attempts at once and are not
        // passed to the reporter.
        if (!isWorthRetrying(error)) {
            throw std::runtime_error("Failed to connect to named pipe. Error: " + std::to_string(error));
        }
        logWarning(
            QStringLiteral("[NamedPipeClientWin] Named pipe is not available (Error: %1). Retrying in 1 second...")
                .arg(error));
        (pacing_.sleep ? pacing_.sleep : sleepFor)(pacing_.pauseAfterFailedAttempt);
    }
    // During an exchange this runs with the request mutex held, so a reporter must not send a
    // request through the same client: the mutex is not recursive.
    reporter_(PIPE_ALL_RETRIES_FAILED,
              QStringLiteral("Named pipe connection failed after all %1 retry attempts").arg(kConnectAttempts),
              {{"pipe_name", pipeName}, {"retry_count", QString::number(kConnectAttempts)}});
    throw std::runtime_error("Failed to connect to named pipe after retries.");
}

bool NamedPipeClientWin::ensureConnected() {
    if (!socket_.isOpen()) {
        logInfo("[NamedPipeClientWin] Connection not established, attempting to connect...");
        try {
            connect();
        } catch (const std::exception& exception) {
            logError(QStringLiteral("[NamedPipeClientWin] Failed to establish connection: %1")
                         .arg(QString::fromStdString(exception.what())));
            return false;
        }
        return socket_.isOpen();
    }
    // Looks for a broken connection before anything is written, while the request can still go out
    // whole on a new one. Only the three errors named below lead to a reconnection; with any other
    // value the connection is kept.
    const int error = socket_.peekError();
    const bool broken = error == EPIPE || error == ECONNRESET;
    if (!broken && error != ENOTCONN) return true;

    logWarning(QStringLiteral("[NamedPipeClientWin] Pipe connection broken (error: %1), attempting reconnection...")
                   .arg(error));
    reporter_(broken ? PIPE_BROKEN_AFTER_CONNECT : PIPE_NOT_CONNECTED,
              QStringLiteral("Named pipe error %1: %2").arg(error).arg(broken ? "broken pipe" : "not connected"),
              {{"pipe_name", QString::fromStdString(pipeName_)},
               {"error_code", QString::number(error)},
               {"error_type", broken ? "BROKEN_PIPE" : "NOT_CONNECTED"}});
    // Must come before the call below: with the socket closed, that call takes the first branch
    // and goes no deeper.
    invalidate();
    return ensureConnected();
}

// Together with connect this is where connected_ changes, so isConnected tells the last known
// state and not whether the helper is still there.
void NamedPipeClientWin::invalidate() {
    if (!socket_.isOpen()) return;
    logInfo("[NamedPipeClientWin] Invalidating pipe connection.");
    socket_.close();
    connected_ = false;
}

void NamedPipeClientWin::writeMessage(const std::u16string& text) {
    if (!socket_.isOpen()) {
        logWarning("[NamedPipeClientWin] Pipe handle is invalid. Attempting to connect...");
        connect();
    }
    if (!isPollingRequest(text)) {
        // Configuration requests carry keys, so the text is redacted before it is logged. Logging
        // comes before the write, so a request that fails to go out is in the log as well.
        logDebug(QStringLiteral("[NamedPipeClientWin] Sending message: %1")
                     .arg(LogRedaction::redactKeyValueLines(toQString(text))));
    }
    const std::string frame = PipeFrame::encode(text);
    // Header and body are written separately so that an error names the part that failed. An empty
    // text has a header and no body.
    writeBytes(frame.substr(0, PipeFrame::kHeaderBytes), "length", "length to");
    if (frame.size() > PipeFrame::kHeaderBytes) writeBytes(frame.substr(PipeFrame::kHeaderBytes), "body", "body to");
}

std::u16string NamedPipeClientWin::readMessage() {
    std::string header(PipeFrame::kHeaderBytes, '\0');
    readBytes(header.data(), header.size(), "length", "length from");
    const std::uint32_t length = PipeFrame::readLength(header);
    // The length is checked before the payload is allocated, so a corrupt header cannot ask for
    // gigabytes. After a throw the stream stands at an unknown place, and the caller has to
    // invalidate the connection.
    switch (PipeFrame::checkLength(length)) {
        case PipeFrame::LengthProblem::Empty:
        case PipeFrame::LengthProblem::TooLarge:
            logError(QStringLiteral("[NamedPipeClientWin] Invalid message length received: %1").arg(length));
            throw std::runtime_error("Invalid message length received from named pipe.");
        case PipeFrame::LengthProblem::Odd:
            logError(QStringLiteral("[NamedPipeClientWin] Message length not aligned to wchar_t: %1").arg(length));
            throw std::runtime_error("Message length not aligned to wchar_t boundary.");
        case PipeFrame::LengthProblem::None:
            break;
    }
    // The length is now even and between 2 and kMaxPayloadBytes, as decodeText needs it.
    std::string payload(length, '\0');
    readBytes(payload.data(), payload.size(), "body", "body from");
    return PipeFrame::decodeText(payload);
}

// Turns a socket error into a log line, which uses part, and an exception, which uses description.
// The configuration methods hand that exception text on as their reason.
void NamedPipeClientWin::writeBytes(const std::string& bytes, const char* part, const char* description) {
    const int error = socket_.writeAll(bytes.data(), bytes.size());
    if (error == 0) return;
    logError(QStringLiteral("[NamedPipeClientWin] WriteFile (%1) failed, error=%2").arg(part).arg(error));
    throw std::runtime_error(std::string("Failed to write message ") + description +
                             " named pipe. Error: " + std::to_string(error));
}

void NamedPipeClientWin::readBytes(char* data, std::size_t size, const char* part, const char* description) {
    std::size_t received = 0;
    const int error = socket_.readExact(data, size, received);
    if (error == 0) return;
    logError(QStringLiteral("[NamedPipeClientWin] ReadFile (%1) failed, error=%2").arg(part).arg(error));
    throw std::runtime_error(std::string("Failed to read message ") + description +
                             " named pipe. Error: " + std::to_string(error));
}

// Replies carry nothing that names their request and are matched by order alone, so the lock spans
// everything from the connection check to the last byte read. A failed request is not sent again,
// as the helper may already have acted on it.
std::u16string NamedPipeClientWin::sendAndReceive(const std::u16string& request) {
    std::lock_guard lock(requestMutex_);
    if (!ensureConnected()) throw std::runtime_error("Failed to establish valid connection to named pipe.");
    try {
        writeMessage(request);
        return readMessage();
    } catch (const std::exception& exception) {
        // A half-read frame would otherwise be taken for the reply to the next request.
        logWarning(QStringLiteral("[NamedPipeClientWin] Request failed, invalidating connection: %1")
                       .arg(QString::fromStdString(exception.what())));
        invalidate();
        throw;
    }
}

// A reply to such a request would stay in the stream and be taken for the answer to the next one,
// so this suits only requests that no exchange follows on the same connection.
void NamedPipeClientWin::sendMessage(const std::u16string& request) {
    std::lock_guard lock(requestMutex_);
    if (!ensureConnected()) throw std::runtime_error("Failed to establish valid connection to named pipe.");
    writeMessage(request);
}

bool NamedPipeClientWin::setConfiguration(const std::u16string& interfaceName,
                                          const std::vector<std::u16string>& lines) {
    return sendConfiguration(u"SET_CONFIGURATION", interfaceName, lines);
}

bool NamedPipeClientWin::setIncrementalConfiguration(const std::u16string& interfaceName,
                                                     const std::vector<std::u16string>& lines) {
    return sendConfiguration(u"SET_INCREMENTAL_CONFIGURATION", interfaceName, lines);
}

// The text is shared by all clients used on this thread and is not cleared by a success, so it has
// a meaning only right after a configuration call returned false.
std::u16string NamedPipeClientWin::configurationError() const { return configurationFailure; }

void NamedPipeClientWin::setConfigurationError(const std::u16string& error) { configurationFailure = error; }

bool NamedPipeClientWin::sendConfiguration(const std::u16string& command, const std::u16string& interfaceName,
                                           const std::vector<std::u16string>& lines) {
    // The form is a command line, one line for each entry, and an empty line as the end:
    // "SET_CONFIGURATION wg0", "listen_port=51820", "". An entry must not contain a line feed,
    // which would split it in two.
    std::u16string request = command + u" " + interfaceName + kLineFeed;
    for (const auto& line : lines) request += line + kLineFeed;
    request += kLineFeed;

    std::u16string reply;
    try {
        std::lock_guard lock(requestMutex_);
        if (!ensureConnected()) throw std::runtime_error("Failed to establish valid connection to named pipe.");
        try {
            writeMessage(request);
            reply = readMessage();
        } catch (const std::exception&) {
            // Done inside the inner block because the lock is still held there. After its release
            // another thread could be in the middle of its own exchange on this socket.
            invalidate();
            throw;
        }
    } catch (const std::exception& exception) {
        // The wrapper logs and reports the failure with this text.
        setConfigurationError(widen(exception.what()));
        return false;
    }
    // Searches within the reply, so text around the word does not matter. Any other reply becomes
    // part of the reason as a whole.
    if (contains(reply, u"CONFIGURATION_SET")) return true;
    setConfigurationError(
        (contains(reply, u"CONFIGURATION_FAILED") ? u"Configuration failed: " : u"Unexpected response: ") + reply);
    return false;
}

std::u16string NamedPipeClientWin::stunBind(std::uint16_t localPort, const std::u16string& stunHost,
                                            std::uint16_t stunPort) {
    // Throws when the exchange fails, so an empty result means that the helper did answer, but
    // without an address. The prefix is cut off, its final blank included.
    const std::u16string reply = sendAndReceive(u"STUN_BIND " + widen(std::to_string(localPort)) + u" " + stunHost +
                                                u" " + widen(std::to_string(stunPort)));
    constexpr std::u16string_view kPrefix = u"STUN_RESULT ";
    return startsWith(reply, kPrefix) ? reply.substr(kPrefix.size()) : std::u16string();
}

NamedPipeClientWin::NatTypeReply NamedPipeClientWin::checkNatTypeAsync(std::uint16_t localPort) {
    // The reply is read like that of a poll, so the result may be complete at once. While it is
    // not, getNatTypeResult asks again.
    return NatTypeReply::fromReply(sendAndReceive(u"NAT_TYPE_CHECK_ASYNC " + widen(std::to_string(localPort))));
}

NamedPipeClientWin::NatTypeReply NamedPipeClientWin::getNatTypeResult() {
    return NatTypeReply::fromReply(sendAndReceive(u"NAT_TYPE_RESULT"));
}

bool NamedPipeClientWin::setServerEndpointIp(const std::u16string& host, const std::u16string& interfaceName) {
    // The whole reply must match, so an answer with added text counts as false. A failed exchange
    // throws instead of returning false.
    return sendAndReceive(u"SET_SERVER_ENDPOINT_IP " + host + u" " + interfaceName) == u"SERVER_ENDPOINT_IP_SET";
}

bool NamedPipeClientWin::updateRoutingExceptionsForInterface(const std::u16string& interfaceName) {
    // As with setServerEndpointIp, false means a different answer from the helper, and a transport
    // failure arrives as an exception.
    return sendAndReceive(u"UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE " + interfaceName) == u"ROUTING_EXCEPTIONS_UPDATED";
}
