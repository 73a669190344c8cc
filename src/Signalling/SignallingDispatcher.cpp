/*
 * Routes each inbound text frame to the handler method for its type. SignallingEnvelope parses the
 * text, the table kRoutes maps the type to a member function, and the payload is passed to it on
 * the stored handler. Exceptions derived from std::exception, from the parser or a handler, end in
 * a log line here, so one bad message does not stop the next.
 */
#include "Signalling/SignallingDispatcher.h"

#include <exception>

#include "Signalling/ISignallingMessageHandler.h"
#include "Signalling/SignallingEnvelope.h"
#include "Utils/LogRedaction.h"
#include "Utils/Logger.h"

namespace {

using PayloadHandler = void (ISignallingMessageHandler::*)(const nlohmann::json&);

// A null handler marks a type whose handler method takes no payload; dispatch calls
// handleConfigUpdateRequest for it. A second such type would need its own case there, since the
// null does not say which method is meant.
struct Route {
    const char* type;
    PayloadHandler handler;
};

// The order in which the types are tested.
constexpr Route kRoutes[] = {
    {"VPN_SERVER_LIST", &ISignallingMessageHandler::handleServerList},
    {"VPN_CONNECTION_REQUEST", &ISignallingMessageHandler::handleConnectionRequest},
    {"VPN_CONNECTION_RESPONSE", &ISignallingMessageHandler::handleConnectionResponse},
    {"VPN_CONFIG_UPDATE_REQUEST", nullptr},
    {"VPN_PROXY_RESPONSE", &ISignallingMessageHandler::handleProxyResponse},
    {"VPN_PEERLIST_RESPONSE", &ISignallingMessageHandler::handlePeerListResponse},
    {"NAT_TRAVERSAL_REQUEST", &ISignallingMessageHandler::handleNatTraversalRequest},
    {"NAT_TRAVERSAL_RESPONSE", &ISignallingMessageHandler::handleNatTraversalResponse},
    {"VPN_REMOVE_PEER_RESPONSE", &ISignallingMessageHandler::handleRemovePeerResponse},
    {"DEVICE_NAME_UPDATE_RESPONSE", &ISignallingMessageHandler::handleDeviceNameUpdateResponse},
    {"ERROR", &ISignallingMessageHandler::handleServerError},
    {"CLIENT_GEOLOCATION_UPDATE", &ISignallingMessageHandler::handleClientGeolocationUpdate},
};

// A new message type whose handler logs its own summary belongs here too, or its whole frame also
// goes to the debug log.
bool isListMessage(const QString& type) {
    return type == QLatin1String("VPN_SERVER_LIST") || type == QLatin1String("VPN_PEERLIST_RESPONSE");
}

}  // namespace

void SignallingDispatcher::dispatch(const QString& frameText) {
    try {
        QString error;
        const auto frame = SignallingEnvelope::parseFrame(frameText, error);
        if (!frame) {
            Logger::error(QStringLiteral("WebSocket: Failed to parse message - %1").arg(error), __FILE__, __LINE__);
            return;
        }
        // The lists are summarised by their handlers; every other frame is logged with its secrets masked.
        if (!isListMessage(frame->type))
            Logger::debug(QStringLiteral("WebSocket: Received %1: %2")
                              .arg(frame->type, LogRedaction::redactJsonFrame(frame->root)),
                          __FILE__, __LINE__);
        for (const Route& route : kRoutes) {
            if (frame->type != QLatin1String(route.type)) continue;
            // Without a handler a known type is dropped silently, while an unknown one still
            // reaches the warning below the loop.
            if (!handler) return;
            if (!route.handler) {
                // The null test must come before the call through the member pointer below, which
                // is undefined for a null pointer.
                handler->handleConfigUpdateRequest();
            } else if (route.handler == &ISignallingMessageHandler::handleClientGeolocationUpdate &&
                       !frame->hasPayload) {
                Logger::warning(QStringLiteral("WebSocket: CLIENT_GEOLOCATION_UPDATE missing payload"), __FILE__,
                                __LINE__);
            } else {
                (handler->*route.handler)(frame->payload);
            }
            return;
        }
        // Reached when no route matched, because a matching route returns from inside the loop.
        Logger::warning(QStringLiteral("WebSocket: Unhandled message type: %1").arg(frame->type), __FILE__, __LINE__);
    } catch (const std::exception& exception) {
        Logger::error(
            QStringLiteral("WebSocket: Failed to parse message - %1").arg(QString::fromUtf8(exception.what())),
            __FILE__, __LINE__);
    }
}
