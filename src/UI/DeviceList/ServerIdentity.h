#pragma once

#include <QString>
#include <QUuid>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "Signalling/Server.h"

// Server ids are compared only in one form: without braces, trimmed, lower case.
inline QString normalizedServerId(const QString& id) { return ClientTunnelLifecycle::normalizeId(id); }
inline QString normalizedServerId(const Server& server) {
    return normalizedServerId(server.id.toString(QUuid::WithoutBraces));
}
