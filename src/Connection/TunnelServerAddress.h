#pragma once

#include <QString>

#include "WireGuard/ConfigTypes.h"

// The server's address inside the tunnel, from this client's configuration of it: a server's tunnel address
// lies in its client's /16 and ends in the last two bytes of the server's public key. Empty, with the reason
// logged, when the configuration does not allow it.
QString tunnelServerAddress(const ConfigTypes::TunnelConfig& clientConfig);
