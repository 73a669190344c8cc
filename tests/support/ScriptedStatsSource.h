/*
 * Simulates a server tunnel on a clock that moves only through advance(), so readings are
 * repeatable. The constructor builds the clients, advance() adds to their counters, and the
 * reading methods assemble fresh copies from that one list. Each client's key is stored as bytes
 * in its tunnel peer and as Base64 in its account peer, which lets the two be matched.
 */
#pragma once

#include <QDateTime>
#include <map>
#include <string>
#include <vector>

#include "Connection/IRuntimeStatsSource.h"

// A server tunnel with a number of clients whose counters grow at fixed rates; advance() moves its time on.
// Feeds RuntimeStatsManager without a helper (screens, benchmarks).
class ScriptedStatsSource : public IRuntimeStatsSource {
public:
    struct Client {
        PeerInfo peer;
        ConfigTypes::PeerConfig tunnelPeer;
        double rxRate = 0;
        double txRate = 0;
        bool online = true;
    };

    ScriptedStatsSource(int count, QDateTime start) : time(std::move(start)) {
        for (int i = 0; i < count; ++i) {
            Client client;
            ConfigTypes::KeyBytes key(32, 0);
            // The index's low two bytes keep keys distinct for up to 65536 clients; client 300
            // starts with 44 and 1.
            key[0] = std::uint8_t(i & 0xFF);
            key[1] = std::uint8_t((i >> 8) & 0xFF);
            key[31] = 0x5A;
            client.tunnelPeer.publicKey = key;
            client.tunnelPeer.allowedIps = {
                QStringLiteral("10.8.%1.%2/32").arg(i / 250).arg(i % 250 + 2).toStdString()};
            client.tunnelPeer.endpoint = QStringLiteral("198.51.100.%1:51820").arg(i % 250 + 1).toStdString();
            client.tunnelPeer.rxBytes = 0;
            client.tunnelPeer.txBytes = 0;
            client.peer.deviceId = QStringLiteral("device-%1").arg(i);
            client.peer.name = QStringLiteral("Device %1").arg(i);
            client.peer.publicKey = QString::fromStdString(ConfigTypes::bytesToBase64(key));
            client.rxRate = 20000.0 * (i % 7 + 1);
            client.txRate = 4000.0 * (i % 5 + 1);
            clients.push_back(client);
        }
    }

    QDateTime now() const { return time; }
    void advance(double seconds) {
        time = time.addMSecs(qint64(seconds * 1000));
        for (Client& client : clients) {
            // An offline client's counters stand still while the clock moves on. For the others
            // both counters must already hold a value, hence the zeros set in the constructor.
            if (!client.online) continue;
            *client.tunnelPeer.rxBytes += std::uint64_t(client.rxRate * seconds);
            *client.tunnelPeer.txBytes += std::uint64_t(client.txRate * seconds);
        }
    }

    // The server tunnel's running configuration: every client's peer with its counters so far.
    ConfigTypes::TunnelConfig runningConfig() const {
        ConfigTypes::TunnelConfig config;
        for (const Client& client : clients) {
            ConfigTypes::PeerConfig peer = client.tunnelPeer;
            // The stamp goes on the copy only, so a client switched offline shows whatever its
            // stored peer holds, not the time it was last online.
            if (client.online) peer.lastHandshakeTimeSec = std::uint64_t(time.toSecsSinceEpoch());
            config.peers.push_back(peer);
        }
        return config;
    }
    // Calls done before returning, on the caller's own thread.
    void readTunnelAsync(std::function<void(TunnelReading)> done) override {
        done({runningConfig(), {}, QDateTime(), false});
    }
    std::vector<PeerInfo> accountPeers() override {
        std::vector<PeerInfo> peers;
        for (const Client& client : clients) peers.push_back(client.peer);
        return peers;
    }
    std::map<std::string, ConfigTypes::OpenedPath> openedPaths() override { return opened; }

    std::vector<Client> clients;
    std::map<std::string, ConfigTypes::OpenedPath> opened;  // by the client's public key

private:
    QDateTime time;
};
