// Inbound signalling frames come from the network: whatever arrives, the envelope's parser and the
// dispatch must log and drop it or hand a payload to a handler, never crash.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "Signalling/ISignallingMessageHandler.h"
#include "Signalling/SignallingDispatcher.h"
#include "Signalling/SignallingEnvelope.h"

namespace {

// Walks every payload it is given, as the real handlers read theirs.
class PayloadReader : public ISignallingMessageHandler {
public:
    void onLinkEstablished() override {}
    void handleServerList(const nlohmann::json& p) override { read(p); }
    void handleConnectionRequest(const nlohmann::json& p) override { read(p); }
    void handleConnectionResponse(const nlohmann::json& p) override { read(p); }
    void handleConfigUpdateRequest() override {}
    void handleProxyResponse(const nlohmann::json& p) override { read(p); }
    void handlePeerListResponse(const nlohmann::json& p) override { read(p); }
    void handleNatTraversalRequest(const nlohmann::json& p) override { read(p); }
    void handleNatTraversalResponse(const nlohmann::json& p) override { read(p); }
    void handleRemovePeerResponse(const nlohmann::json& p) override { read(p); }
    void handleDeviceNameUpdateResponse(const nlohmann::json& p) override { read(p); }
    void handleServerError(const nlohmann::json& p) override { read(p); }
    void handleClientGeolocationUpdate(const nlohmann::json& p) override { read(p); }

private:
    static void read(const nlohmann::json& payload) {
        if (!payload.is_object()) return;
        for (const auto& [key, value] : payload.items()) {
            if (!value.is_string()) continue;
            QString host;
            quint16 port = 0;
            parseIPv4Endpoint(QString::fromStdString(value.get<std::string>()), host, port);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PayloadReader reader;
    static SignallingDispatcher dispatcher(&reader);
    dispatcher.dispatch(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    return 0;
}
