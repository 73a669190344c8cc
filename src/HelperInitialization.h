#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a helper initialisation run needs to know of the application, copied on the GUI thread so that
// the worker never reads members that may change under it.
struct HelperInitializationSnapshot {
    std::uint64_t sessionCounter = 0;
    QString operationMode;
    bool loggedIn = false;
    std::string activeTunnelId;
    bool hasStoredTunnelConfig = false;
    bool storedConfigIsServer = false;
    bool configReadFailed = false;
    QString configReadError;
    std::vector<std::string> serverTunnelIds;
    QString activeServerId;
    std::uint64_t clientActivationGeneration = 0;
};

// The port an activated server tunnel listens on, read as it came up; without one, why not.
struct ServerListenPortReading {
    std::optional<int> port;
    // Stopped before it could be read (a sign-out, a quit): it has no port to announce.
    bool tunnelGone = false;
    std::string failure;
};

// What a helper initialisation run did, handed back to the GUI thread by value.
struct HelperInitializationResult {
    std::uint64_t sessionCounter = 0;
    bool success = false;
    bool helperConnected = false;
    bool serverTunnelActive = false;
    ServerListenPortReading serverListenPort;
    bool persistedTunnelIdCleared = false;
    bool clearedIdIsServer = false;
    bool serverMode = false;
    bool createdServerTunnel = false;
    bool reusedServerConfig = false;
    bool tunnelCreationDeferred = false;
    std::string tunnelId;
    QString errorText;
    // Why the helper could not be reached, in words for the window; empty when it was, or when that is not known.
    QString unreachableCause;
    bool userOutsideHelperGroup = false;
    QString activeServerId;
    std::uint64_t clientActivationGeneration = 0;
};
