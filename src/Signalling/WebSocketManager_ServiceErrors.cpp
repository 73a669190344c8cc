#include "Signalling/AuthManager.h"
#include "Signalling/WebSocketManager.h"
#include "Utils/SourceLog.h"

bool WebSocketManager::handleServiceError(const QString& message) {
    if (!message.contains(QLatin1String("invalid token"), Qt::CaseInsensitive)) return false;
    if (message.contains(QLatin1String("expired"), Qt::CaseInsensitive)) {
        logWarning(
            QStringLiteral("WebSocket: Server reports token has expired. Waiting for refresh before reconnecting."));
        reconnectTimer->stop();
        tokenRefreshRetryTimer->stop();
        resetLivenessForDeadLink();
        setConnectionState(Reconnecting);
        if (socket) {
            QWebSocket* closing = socket;
            dropSocket();
            closing->close(QWebSocketProtocol::CloseCodeNormal, QString());
        }
        // A renewal that fails for a passing reason is retried by its own timer; three refusals sign out.
        attemptTokenRefresh();
        return true;
    }
    logError(QStringLiteral("WebSocket: Invalid token detected. Triggering logout."));
    tokenRefreshPending = false;
    stopConnection();
    markTokenInvalid();
    return true;
}

void WebSocketManager::markTokenInvalid() {
    // The token state's change reports tokenInvalid itself; a state that was already invalid does not.
    const bool alreadyInvalid =
        authManager && authManager->tokenConnectionState() == TokenConnectionState::InvalidToken;
    if (authManager) authManager->markTokenInvalid();
    if (!authManager || alreadyInvalid) emit tokenInvalid();
}
