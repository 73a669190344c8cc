/*
 * Stands in for the server side of a grant: peer data lives in a plain table, while this class
 * adds failures, delays and a record of what was done. Calls that report through a callback go
 * through one gate, which runs them at once or queues them until the test releases them. The other
 * calls act immediately, even while the gate is closed. A queued call does its work on the table
 * only when it is released, so it sees the peers and mapping as they are then.
 */
#pragma once

#include <QList>
#include <QPair>
#include <deque>

#include "FakeServerPeerTable.h"
#include "Signalling/IServerConnections.h"

// A server's peers in memory with switches for each way a grant can fail.
class FakeServerConnections : public IServerConnections {
public:
    FakeServerPeerTable table;
    bool configReadable = true;
    bool removalWorks = true;
    bool addWorks = true;
    QList<QPair<QString, QString>> notifications;
    QString publicIp = "203.0.113.5";
    // While set, the helper's calls wait for answerHeldCalls, as a busy helper's do.
    bool holdCalls = false;
    struct Endpoint {
        QString deviceId;
        QString endpoint;
        ConfigTypes::KeyBytes peerKey;
    };
    // Each endpoint set, with the key of the peer the device's mapping named when it was set.
    std::vector<Endpoint> endpoints;

    // Answers in order every held call, and those they lead to.
    void answerHeldCalls() {
        // Cleared first, so that a call made from inside a callback runs at once instead of
        // joining the queue; it therefore finishes before the held calls that are still waiting.
        holdCalls = false;
        while (!held.empty()) {
            const std::function<void()> call = std::move(held.front());
            // Taken off the queue before it runs, so a callback that adds to the queue or answers
            // held calls itself can't meet the same call again.
            held.pop_front();
            call();
        }
    }

    std::vector<ConfigTypes::PeerConfig> getServerPeers() const override {
        if (!configReadable) throw std::runtime_error("No active tunnel to retrieve server configuration.");
        return table.getServerPeers();
    }
    std::optional<std::uint64_t> getPeerIndexForDevice(const QString& id) const override {
        return table.getPeerIndexForDevice(id);
    }
    bool updatePeerPublicKey(std::uint64_t i, const ConfigTypes::KeyBytes& k) override {
        return table.updatePeerPublicKey(i, k);
    }
    bool updatePeerAllowedIPs(std::uint64_t i, const std::vector<std::string>& a) override {
        return table.updatePeerAllowedIPs(i, a);
    }
    void addClientPeer(const ConfigTypes::KeyBytes& key,
                       std::function<void(const std::optional<std::string>&)> done) override {
        // addWorks is read when the call runs, not when it is made, so a test can still change the
        // outcome of a held call. On failure the table stays untouched and the callback gets no
        // address.
        helperCall([this, key, done] { done(addWorks ? table.add(key) : std::nullopt); });
    }
    void removePeer(std::uint64_t index, std::function<void(bool)> done) override {
        // Removes by position only and leaves the device mapping as it was, unlike
        // removePeerForDevice. An index past the end reports false.
        helperCall([this, index, done] { done(table.remove(index)); });
    }
    void updatePeerAssociations(const std::map<QString, std::uint64_t>& a) override { table.mapping = a; }
    void updatePeerEndpoint(const QString& id, const QString& endpoint, int, std::function<void(bool)> done) override {
        helperCall([this, id, endpoint, done] {
            const auto index = table.getPeerIndexForDevice(id);
            // A mapping may name an index that no longer has a peer, so both the device and the
            // range are checked before the key is read.
            if (!index || *index >= table.peers.size()) return done(false);
            endpoints.push_back({id, endpoint, table.peers[*index].publicKey});
            done(true);
        });
    }
    QString ownDeviceId() const override { return "server"; }
    // As the program's mapping does: the peers after the removed one move a place forward.
    void removePeerForDevice(const QString& id, std::function<void(bool)> done) override {
        // This refusal is answered at once, even while calls are held.
        if (!removalWorks) return done(false);
        helperCall([this, id, done] {
            // The device must have a mapping when the call runs, or at() throws. The index is
            // copied because the entry is erased before the loop below compares against it.
            const std::uint64_t removed = table.mapping.at(id);
            table.remove(removed);
            table.mapping.erase(id);
            // With devices at 0, 1 and 2, removing the one at 1 leaves 0 alone and turns 2 into 1,
            // matching the shift in the table's peers.
            for (auto& [device, index] : table.mapping)
                if (index > removed) --index;
            done(true);
        });
    }
    void clearPeerMappingForDevice(const QString& id) override { table.mapping.erase(id); }
    void associateDeviceWithPeer(std::uint64_t index, const QString& id) override { table.mapping[id] = index; }
    ServerAnswer serverAnswer() const override { return {"c2VydmVy", publicIp, 33535, "10.8.0.1/24", ""}; }
    void notify(const QString& title, const QString& text) override { notifications.append({title, text}); }

private:
    void helperCall(std::function<void()> call) {
        if (holdCalls)
            held.push_back(std::move(call));
        else
            call();
    }

    std::deque<std::function<void()>> held;
};
