#include "Helper/IPCListener/Common/HelperMain.h"

#include <memory>

#include "Helper/IPCListener/Win/NetworkConfiguration/HelperNetworkConfiguration.h"
#include "Helper/IPCListener/Win/PacketServices/PacketServices.h"
#include "Helper/IPCListener/Win/PacketServices/StunServerList.h"
#include "Helper/IPCListener/Win/Server/ExecuteCommand.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Os/StopSignalWatcher.h"
#include "Platform/SystemNetworkState.h"
#include "Utils/CoreLogger.h"
#include "Utils/DeploymentFile.h"

int helperMain(const HelperOptions& options) {
    CoreLogger::info("WireGuardHelperWin is starting...", __FILE__, __LINE__);
    // What the state files say is undone as root: a directory that others could change is never used.
    std::string error;
    if (!SystemNetworkState::prepareStateDirectory(options.settings.stateDirectory, error)) {
        CoreLogger::critical("Refusing the state directory " + options.settings.stateDirectory + ": " + error, __FILE__,
                             __LINE__);
        return 1;
    }
    auto network = std::make_unique<HelperNetworkConfiguration>(options.settings.stateDirectory, executeCommand);
    HelperNetworkConfiguration& networkConfiguration = *network;
    const std::string deploymentPath = DeploymentFile::path();
    auto packets = std::make_unique<PacketServices>(
        StunServerList::choose(options.stunServers, DeploymentFile::load(deploymentPath), deploymentPath));
    WireGuardHelperWin helper(options.settings, std::move(network), std::move(packets));
    // Network configuration works on the helper's routing tables.
    networkConfiguration.attach(helper);
    // Declared after the helper, so it is gone before the helper it calls.
    Os::StopSignalWatcher stopSignals;
    stopSignals.start([&helper](int signalNumber) {
        CoreLogger::info("Stop signal " + std::to_string(signalNumber) + " received; stopping the service.", __FILE__,
                         __LINE__);
        helper.requestStop();
    });
    const bool served = helper.run();
    CoreLogger::info("WireGuardHelperWin service has exited.", __FILE__, __LINE__);
    return served ? 0 : 1;
}
