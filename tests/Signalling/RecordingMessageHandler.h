/*
 * Test double for the signalling message handler that keeps two parallel lists: entry n of
 * payloads belongs to the name at entry n of calls. Link establishment is counted separately and
 * appears in neither list.
 */
#pragma once

#include <QStringList>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "Signalling/ISignallingMessageHandler.h"

// Records which handler ran with which payload; can be told to throw.
class RecordingMessageHandler : public ISignallingMessageHandler {
public:
    QStringList calls;
    std::vector<nlohmann::json> payloads;
    // Applies to the handlers that go through record; onLinkEstablished does not throw even when
    // this is set.
    bool throwFromHandlers = false;

    int linkEstablished = 0;
    void onLinkEstablished() override { ++linkEstablished; }
    void handleServerList(const nlohmann::json& p) override { record("handleServerList", p); }
    void handleConnectionRequest(const nlohmann::json& p) override { record("handleConnectionRequest", p); }
    void handleConnectionResponse(const nlohmann::json& p) override { record("handleConnectionResponse", p); }
    // This message has no payload, so a JSON null is stored to keep payloads in step with calls.
    void handleConfigUpdateRequest() override { record("handleConfigUpdateRequest", nullptr); }
    void handleProxyResponse(const nlohmann::json& p) override { record("handleProxyResponse", p); }
    void handlePeerListResponse(const nlohmann::json& p) override { record("handlePeerListResponse", p); }
    void handleNatTraversalRequest(const nlohmann::json& p) override { record("handleNatTraversalRequest", p); }
    void handleNatTraversalResponse(const nlohmann::json& p) override { record("handleNatTraversalResponse", p); }
    void handleRemovePeerResponse(const nlohmann::json& p) override { record("handleRemovePeerResponse", p); }
    void handleDeviceNameUpdateResponse(const nlohmann::json& p) override {
        record("handleDeviceNameUpdateResponse", p);
    }
    void handleServerError(const nlohmann::json& p) override { record("handleServerError", p); }
    void handleClientGeolocationUpdate(const nlohmann::json& p) override { record("handleClientGeolocationUpdate", p); }

private:
    // Stores a copy of the payload, so it can be inspected after the caller's object has gone.
    // Both entries are written before the throw, so a handler that fails on purpose is still seen
    // to have run.
    void record(const char* name, const nlohmann::json& payload) {
        calls << QString::fromLatin1(name);
        payloads.push_back(payload);
        if (throwFromHandlers) throw std::runtime_error("handler failed on purpose");
    }
};
