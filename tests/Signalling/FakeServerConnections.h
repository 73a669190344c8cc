#pragma once

#include <QList>
#include <QPair>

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
        done(addWorks ? table.add(key) : std::nullopt);
    }
    void removePeer(std::uint64_t index, std::function<void(bool)> done) override { done(table.remove(index)); }
    void updatePeerAssociations(const std::map<QString, std::uint64_t>& a) override { table.mapping = a; }
    void updatePeerEndpoint(const QString&, const QString&, int, std::function<void(bool)> done) override {
        done(true);
    }
    QString ownDeviceId() const override { return "server"; }
    void removePeerForDevice(const QString& id, std::function<void(bool)> done) override {
        if (!removalWorks) return done(false);
        table.remove(table.mapping.at(id));
        table.mapping.erase(id);
        done(true);
    }
    void clearPeerMappingForDevice(const QString& id) override { table.mapping.erase(id); }
    void associateDeviceWithPeer(std::uint64_t index, const QString& id) override { table.mapping[id] = index; }
    ServerAnswer serverAnswer() const override { return {"c2VydmVy", publicIp, 33535, "10.8.0.1/24", ""}; }
    void notify(const QString& title, const QString& text) override { notifications.append({title, text}); }
};
