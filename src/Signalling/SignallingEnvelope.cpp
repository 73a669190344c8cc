/*
 * Builds and reads the JSON envelope around signalling messages, and checks the "address:port"
 * texts they carry. Outbound, a type and payload become one compact text, with a masked twin for
 * the log. Inbound, parseFrame reports bad input through its error text and an empty result, so
 * callers need not catch parser errors.
 */
#include "Signalling/SignallingEnvelope.h"

#include <QHostAddress>
#include <QUuid>
#include <stdexcept>
#include <string>

#include "Utils/LogRedaction.h"

namespace SignallingEnvelope {

namespace {

// Far deeper than any message of the link; a deeper frame is refused while it is read, before the
// recursive copies and walks of a JSON value could run out of stack on it.
constexpr int kMaxNestingDepth = 32;

}  // namespace

QString buildFrame(const std::string& type, const nlohmann::json& payload) {
    const nlohmann::json envelope{{"type", type}, {"payload", payload}};
    return QString::fromStdString(envelope.dump());
}

QString loggableFrame(const std::string& type, const nlohmann::json& payload) {
    return LogRedaction::redactJsonFrame(nlohmann::json{{"type", type}, {"payload", payload}});
}

std::optional<InboundFrame> parseFrame(const QString& text, QString& error) {
    nlohmann::json root;
    try {
        // The callback runs during parsing, so throwing from it stops the parser at once.
        // Returning true keeps the value just read. The length_error is caught below with the
        // parser's own errors.
        const nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t,
                                                                nlohmann::json&) {
            if (depth > kMaxNestingDepth)
                throw std::length_error("nested deeper than " + std::to_string(kMaxNestingDepth));
            return true;
        };
        // The last two arguments make the parser throw on bad input and refuse comments in the
        // JSON.
        root = nlohmann::json::parse(text.toStdString(), limitDepth, true, false);
    } catch (const std::exception& exception) {
        error = QString::fromUtf8(exception.what());
        return std::nullopt;
    }
    if (!root.is_object()) {
        error = QStringLiteral("the frame is not a JSON object");
        return std::nullopt;
    }
    const auto type = root.find("type");
    if (type == root.end() || !type->is_string()) {
        error = QStringLiteral("the frame has no string \"type\"");
        return std::nullopt;
    }
    InboundFrame frame;
    frame.type = QString::fromStdString(type->get<std::string>());
    const auto payload = root.find("payload");
    frame.hasPayload = payload != root.end();
    // The payload is copied while root still owns it; moving root into the frame first would leave
    // the iterator pointing at an emptied value.
    if (frame.hasPayload) frame.payload = *payload;
    frame.root = std::move(root);
    return frame;
}

QString newRequestId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

}  // namespace SignallingEnvelope

bool parseIPv4Endpoint(const QString& endpoint, QString& host, quint16& port) {
    const qsizetype colon = endpoint.lastIndexOf(':');
    // This refuses both a text without a colon (-1) and one with nothing before it (0).
    if (colon < 1) return false;
    const QString hostPart = endpoint.left(colon);
    const QString portPart = endpoint.mid(colon + 1);
    QHostAddress address;
    if (!address.setAddress(hostPart) || address.protocol() != QAbstractSocket::IPv4Protocol ||
        address.toString() != hostPart)
        return false;
    // At most five digits keep the number at or below 99999, so toInt cannot overflow; 70000 gets
    // this far and fails the range check.
    if (portPart.isEmpty() || portPart.size() > 5) return false;
    for (const QChar c : portPart)
        if (c < '0' || c > '9') return false;
    const int value = portPart.toInt();
    if (value < 1 || value > 65535) return false;
    host = hostPart;
    port = static_cast<quint16>(value);
    return true;
}

bool isIPv4Endpoint(const QString& endpoint) {
    QString host;
    quint16 port = 0;
    return parseIPv4Endpoint(endpoint, host, port);
}
