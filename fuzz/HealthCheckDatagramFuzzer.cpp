// Datagrams as the connection layer's health checks read them: the device health server's parser (JSON object or
// bare id) never gives an id it should not, nor a time after the datagram's arrival; the client's echo test
// accepts only the probe itself.
#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Connection/HealthProbe.h"
#include "Connection/UdpHealthCheckServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QDateTime receivedAt = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    const auto packet = UdpHealthCheckServer::parseHealthCheckPacket(datagram, QHostAddress::LocalHost, receivedAt);
    if (!packet.sourceDeviceId.isEmpty() && (!packet.timestamp.isValid() || packet.timestamp > receivedAt)) {
        __builtin_trap();
    }

    const std::string probe = HealthProbe::make("3FA09C1B", 1765412345678);
    const bool echo = HealthProbe::isEchoOf(probe, data, size);
    const bool expected = size >= probe.size() && std::memcmp(data, probe.data(), probe.size()) == 0 &&
                          (size == probe.size() || data[probe.size()] == '\0');
    if (echo != expected) __builtin_trap();
    return 0;
}
