#include "Helper/IPCListener/Common/HelperOptions.h"

#include "Helper/IPCListener/Win/PacketServices/StunServerList.h"
#include "Helper/IPCListener/Win/WireGuardProcess/WireGuardProgram.h"

std::optional<HelperOptions> HelperOptions::parse(const std::vector<std::string>& arguments, std::string& error) {
    HelperOptions options;
    std::string wireguardGoPath;
    std::string stunServers;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            options.showHelp = true;
            continue;
        }
        std::string* target = nullptr;
        if (option == "--socket") {
            target = &options.settings.socketPath;
        } else if (option == "--log-dir") {
            target = &options.logDirectory;
        } else if (option == "--state-dir") {
            target = &options.settings.stateDirectory;
        } else if (option == "--group") {
            target = &options.settings.allowedGroup;
        } else if (option == "--wireguard-go") {
            target = &wireguardGoPath;
        } else if (option == "--stun-servers") {
            target = &stunServers;
        } else {
            error = "unknown option: " + option;
            return std::nullopt;
        }
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            error = "option " + option + " needs a value";
            return std::nullopt;
        }
        *target = arguments[++i];
    }
    if (!stunServers.empty()) {
        options.stunServers = StunServerList::parse(stunServers, error);
        if (!options.stunServers) {
            error = "option --stun-servers: " + error;
            return std::nullopt;
        }
    }
    options.settings.wireguardGoCommand =
        wireguardGoPath.empty() ? WireGuardProgram::defaultCommand() : WireGuardProgram::commandFor(wireguardGoPath);
    return options;
}

std::string HelperOptions::usage() {
    return "Usage: QuillmereHelper [--socket PATH] [--log-dir DIR] [--state-dir DIR] [--group NAME]\n"
           "                       [--wireguard-go PATH] [--stun-servers HOST:PORT,...]\n"
           "  --socket PATH    command socket (default /run/quillmere/helper.sock)\n"
           "  --log-dir DIR    log directory (default /var/log/quillmere)\n"
           "  --state-dir DIR  state directory (default /var/lib/quillmere)\n"
           "  --group NAME     group whose members may send commands besides root (default quillmere)\n"
           "  --wireguard-go PATH\n"
           "                   userspace WireGuard program (absolute path), one process per tunnel; default\n"
           "                   quillmere-wireguard-go beside the helper, else the system's wireguard-go.\n"
           "                   A program named wireguard-go is started with -f, to stay in the foreground.\n"
           "  --stun-servers HOST:PORT,...\n"
           "                   STUN servers for STUN_BIND and the NAT type check; default: Stun/Servers of the\n"
           "                   deployment file ($QUILLMERE_DEPLOYMENT_FILE, else /etc/quillmere/deployment.ini),\n"
           "                   else a built-in list of public servers.\n"
           "SIGTERM or SIGINT stops the helper after it has removed its tunnels, routes and DNS settings.\n";
}
