#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <nlohmann/json_fwd.hpp>
#include <optional>

// One of the user's servers as the service lists it in VPN_SERVER_LIST.
struct Server {
    QUuid id = QUuid::createUuid();
    QString name;
    QString location;
    QString endpoint;
    QStringList allIps;
    bool isOnline = false;
    std::optional<int> latency;
    bool isClientOf = false;
    bool isConnected = false;
    bool isCurrentDevice = false;
    bool isFavourite = false;
    bool isHidden = false;
    bool isProxy = false;
    QString publicIp;
    std::optional<int> listeningPort;
    QString natBehavior;
    QString natFiltering;
    QString currentEndpoint;
    double longitude = 0.0;
    double latitude = 0.0;
};
Q_DECLARE_METATYPE(Server)

// Throws the JSON library's errors: out_of_range for a missing required member, type_error for a wrong type.
void from_json(const nlohmann::json& value, Server& server);
