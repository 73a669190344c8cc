#include "Signalling/AuthManager.h"
#include "Signalling/WebSocketManager.h"
#include "Utils/SourceLog.h"

void WebSocketManager::handleServiceTokenError(bool expired) {
    if (expired) {
        logWarning(
            QStringLiteral("WebSocket: Server reports token has expired. Waiting for refresh before reconnecting."));
        tokenRefreshPending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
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
            },
            Qt::QueuedConnection);
        return;
    }
    logError(QStringLiteral("WebSocket: Invalid token detected. Triggering logout."));
    tokenRefreshPending = false;
    markTokenInvalid();
    QMetaObject::invokeMethod(this, [this] { stopConnection(); }, Qt::QueuedConnection);
}

void WebSocketManager::markTokenInvalid() {
    // The token state's change reports tokenInvalid itself; a state that was already invalid does not.
    const bool alreadyInvalid =
        authManager && authManager->tokenConnectionState() == TokenConnectionState::InvalidToken;
    if (authManager) authManager->markTokenInvalid();
    if (!authManager || alreadyInvalid) emit tokenInvalid();
}
