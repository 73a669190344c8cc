#pragma once

#include "Signalling/Server.h"

class IDeviceListHost;

// What a server row's button is, by the first case that holds.
enum class ServerRowAction {
    None,        // offline: no button, the row says "Offline"
    ThisDevice,  // the server is this very device
    Disconnect,  // its tunnel is the active one
    Connected,   // marked connected, though another tunnel is active
    Hidden,      // a client with a configuration: the connect control connects it
    Requesting,  // a use request is out
    Use,         // ask the server to take this device as a client
};

struct ServerRowFacts {
    bool active = false;      // its client tunnel is the active one
    bool hasConfig = false;   // a stored client configuration exists (never without a host)
    bool pendingUse = false;  // an unanswered use request
};

ServerRowAction serverRowAction(const Server& server, const ServerRowFacts& facts);
