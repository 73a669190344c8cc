#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <vector>

#include "Signalling/PeerInfo.h"

class IServerPeerTable;

// The listed endpoints of a server tunnel's peers, applied one helper call at a time so the GUI thread never
// waits on one. A newer peer list replaces whatever an older one still had queued: the call in flight ends
// first, so no older endpoint is applied after a newer one.
class PeerEndpointUpdates {
public:
    static constexpr int kKeepaliveSeconds = 7;

    explicit PeerEndpointUpdates(IServerPeerTable& table);

    void replaceWith(const std::vector<PeerInfo>& peers);

private:
    struct Change {
        QString deviceId;
        QString endpoint;
    };
    // Outliving this object, so a late outcome finds it gone rather than freed.
    struct State {
        explicit State(IServerPeerTable& table) : table(table) {}
        IServerPeerTable& table;
        std::deque<Change> queued;
        QStringList updated;
        QStringList failed;
        bool inFlight = false;
        bool starting = false;
    };

    static void startNext(const std::shared_ptr<State>& state);
    static void logSummary(State& state);

    std::shared_ptr<State> state;
};
