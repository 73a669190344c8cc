/*
 * Maps a server's state to its row button through ordered tests, so an unconnected client with a
 * configuration stays Hidden even while a use request is pending.
 */
#include "UI/DeviceList/ServerRowAction.h"

ServerRowAction serverRowAction(const Server& server, const ServerRowFacts& facts) {
    if (!server.isOnline) return ServerRowAction::None;
    if (server.isCurrentDevice) return ServerRowAction::ThisDevice;
    if (facts.active) return ServerRowAction::Disconnect;
    if (server.isConnected) return ServerRowAction::Connected;
    if (server.isClientOf && facts.hasConfig) return ServerRowAction::Hidden;
    if (facts.pendingUse) return ServerRowAction::Requesting;
    return ServerRowAction::Use;
}
