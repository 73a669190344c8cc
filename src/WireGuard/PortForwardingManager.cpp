#include "WireGuard/PortForwardingManager.h"

#include <QString>
#include <utility>

#include "Utils/Logger.h"

namespace WireGuard {

PortForwardingManager::PortForwardingManager(std::shared_ptr<NetworkAddressManager> networkAddressManager)
    : networkAddressManager(std::move(networkAddressManager)) {}

void PortForwardingManager::startPortForwarding(const std::string& interfaceName, int port) {
    Logger::info(QStringLiteral("PortForwardingManager: Gateway port mapping is not available; UDP port %1 of %2 "
                                "stays unmapped")
                     .arg(port)
                     .arg(QString::fromStdString(interfaceName)),
                 __FILE__, __LINE__);
}

}  // namespace WireGuard
