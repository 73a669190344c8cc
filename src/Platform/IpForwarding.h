#pragma once

#include <string>

#include "Os/ICommandRunner.h"
#include "Os/StateFile.h"

// IPv4 forwarding of the network namespace (net.ipv4.ip_forward), switched on for a server tunnel. The
// value it had before is recorded once in the network state file, so that whoever undoes the change later
// (also another process, after a crash) puts back the machine's own value and not the helper's.
class IpForwarding {
public:
    static constexpr const char* kBackupKey = "IpForwardBackup";

    IpForwarding(Os::ICommandRunner& runner, Os::StateFile state);

    // True when forwarding is on and the original value is on record. message: one sentence.
    bool enable(std::string& message);
    // True when there was nothing to restore or the recorded value is back (the record is then dropped).
    bool restore(std::string& message);

private:
    Os::ICommandRunner& runner_;
    Os::StateFile state_;
};
