#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

// Which of a server's IPv4 addresses lie in a subnet this machine is attached to: the local-network
// connection phase tries those first.
class NetworkUtils {
public:
    // (address, netmask), both dotted-quad.
    using LocalNetworkEntry = QPair<QString, QString>;

    // IPv4 entries of the interfaces that are up and running and not loopback, in the system's order.
    static QList<LocalNetworkEntry> getLocalNetworkInterfaces();
    // The server addresses that share a subnet with a local entry, each input address at most once.
    static QStringList findServerIpsOnLocalNetwork(const QStringList& serverIps,
                                                   const QList<LocalNetworkEntry>& localEntries);
    static bool isServerOnLocalNetwork(const QStringList& serverIps);
    // First octet in the top byte; 0 when the text is no usable dotted-quad address.
    static quint32 ipv4ToUInt32(const QString& text);
    static bool isSameSubnet(const QString& firstIp, const QString& secondIp, const QString& netmask);
    static bool isUsableInterface(const QString& interfaceName, const QHostAddress& address);
    // https to any host, plain http only to "localhost" or a loopback address literal: what it carries is read by
    // nobody on the way.
    static bool keepsTrafficPrivate(const QUrl& url);
};
