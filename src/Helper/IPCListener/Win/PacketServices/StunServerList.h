#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/PacketServices/StunEndpoint.h"

class DeploymentFile;

// The STUN servers the helper asks: the built-in list, replaced by the deployment file's "Stun/Servers"
// and that by the --stun-servers option.
class StunServerList {
public:
    static constexpr const char* kDeploymentKey = "Stun/Servers";

    // "host:port,host:port": host a DNS name or dotted IPv4 address, port 1 to 65535; blanks around entries
    // are allowed. Absent, with the reason in error, when any entry is not valid or there is none.
    static std::optional<std::vector<StunEndpoint>> parse(const std::string& text, std::string& error);

    // The option's list when given, else the file's when valid (an invalid one is logged and ignored), else
    // the built-in list.
    static std::vector<StunEndpoint> choose(const std::optional<std::vector<StunEndpoint>>& fromOption,
                                            const DeploymentFile& deployment, const std::string& deploymentPath);
};
