/*
 * Turns the device state held in the struct into the JSON body of a mode announcement, and
 * compares address lists. setNatType has to run before build for the NAT record to show up, since
 * build reads only the fields.
 */
#include "Signalling/DeviceModePayload.h"

#include <algorithm>
#include <nlohmann/json.hpp>

nlohmann::json DeviceModePayload::build() const {
    nlohmann::json payload;
    payload["device_name"] = (deviceName.isEmpty() ? QStringLiteral("Unnamed Device") : deviceName).toStdString();
    payload["new_mode"] = mode.toStdString();
    payload["nat_behavior"] = natBehavior.toStdString();
    payload["nat_filtering"] = natFiltering.toStdString();
    payload["all_ips"] = nlohmann::json::array();
    for (const auto& [interfaceName, ip] : addresses)
        payload["all_ips"].push_back({{"interface", interfaceName.toStdString()}, {"ip", ip.toStdString()}});
    // The word "unknown" counts as no address, just like an empty one: public_ip is then absent.
    if (!externalAddress.isEmpty() && externalAddress != QLatin1String("unknown"))
        payload["public_ip"] = externalAddress.toStdString();
    // Server mode without the server part still yields a valid payload, with the common fields
    // only.
    if (mode != QLatin1String("server") || !server) return payload;
    payload["public_key"] = ConfigTypes::bytesToBase64(ConfigTypes::derivePublicKey(server->privateKey));
    payload["address"] = server->address.toStdString();
    // The configured port goes out as a string, the running one as a number: configured 5000 and
    // running 6000 give "5000" and 6000. Without a running port both carry 5000.
    payload["listen_port"] = std::to_string(server->listenPort);
    payload["listening_port"] = server->runningListenPort.value_or(server->listenPort);
    payload["dns"] = server->dns.join(QStringLiteral(", ")).toStdString();
    // ":port" would tell clients to dial nowhere; without a known public address the endpoint is left out
    // and the service keeps none.
    if (!server->publicIp.isEmpty())
        payload["endpoint"] = (server->publicIp + ':' + QString::number(server->listenPort)).toStdString();
    payload["punch_without_teardown"] = true;
    return payload;
}

void DeviceModePayload::setNatType(const WireGuard::NatTypeResult& record) {
    natBehavior = QString::fromStdString(record.behavior);
    natFiltering = QString::fromStdString(record.filtering);
    externalAddress = QString::fromStdString(record.externalAddress);
}

bool DeviceModePayload::sameAddresses(AddressList left, AddressList right) {
    // Both lists are by-value copies, so sorting leaves the caller's order alone. Repeats count:
    // a, a, b differs from a, b.
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    return left == right;
}
