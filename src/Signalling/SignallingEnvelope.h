#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The frame of every signalling message: one text frame holding {"type": ..., "payload": ...}.
namespace SignallingEnvelope {

struct InboundFrame {
    QString type;
    nlohmann::json root;     // the whole object, for the log
    nlohmann::json payload;  // null when the frame has no "payload" member
    bool hasPayload = false;
};

// Compact UTF-8 JSON with the members sorted by name at every level (so it begins with "payload" and ends
// with "type"). Throws nlohmann::json::exception for text that is not valid UTF-8.
QString buildFrame(const std::string& type, const nlohmann::json& payload);

// The frame as the log may hold it: the values of secret members masked.
QString loggableFrame(const std::string& type, const nlohmann::json& payload);

// Strict JSON; the root must be an object with a string "type". Nothing, with the reason in error, else.
std::optional<InboundFrame> parseFrame(const QString& text, QString& error);

// A new random request id: lower-case UUID text without braces.
QString newRequestId();

}  // namespace SignallingEnvelope

// "a.b.c.d:port" with a canonical dotted quad and a port of 1 to 65535; the outputs are written only on
// success.
bool parseIPv4Endpoint(const QString& endpoint, QString& host, quint16& port);
bool isIPv4Endpoint(const QString& endpoint);
