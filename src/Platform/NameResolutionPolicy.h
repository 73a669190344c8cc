#pragma once

#include <string>
#include <vector>

#include "Os/ICommandRunner.h"
#include "Os/StateFile.h"

// The one machine-wide rule that sends every name lookup to a tunnel's DNS servers. Where
// systemd-resolved runs, the tunnel's link becomes the route for all lookups; elsewhere the resolver
// file (resolv.conf) is replaced by one that names the tunnel's servers, after the original has been
// saved. Either way the rule is on record in the network state file before it takes effect, so that
// removal, also by a later process after a crash, finds and undoes it. Nothing here logs.
class NameResolutionPolicy {
public:
    struct Settings {
        std::string stateDirectory;
        // The resolver file that is managed where systemd-resolved does not run.
        std::string resolverFilePath;
        // resolvectl's absolute path where systemd-resolved runs; empty: the resolver file is managed.
        std::string resolvectlPath;

        // QUILLMERE_RESOLV_CONF names a resolver file to manage (a network namespace's own); without it,
        // systemd-resolved is used where it runs and /etc/resolv.conf otherwise.
        static Settings detect(const std::string& stateDirectory);
    };

    NameResolutionPolicy(Os::ICommandRunner& runner, Settings settings);

    // link: the tunnel interface, already checked. servers: IP addresses, checked again here.
    bool add(const std::string& link, const std::vector<std::string>& servers, std::string& message);
    // True when the rule is gone or there was none (message then empty).
    bool remove(std::string& message);
    bool usesResolved() const { return !settings_.resolvectlPath.empty(); }

private:
    bool addResolved(const std::string& link, std::string& message);
    bool addResolverFile(const std::vector<std::string>& servers, std::string& message);
    bool removeResolved(const std::string& link, std::string& message);
    bool removeResolverFile(std::string& message);
    bool saveOriginalResolverFile(std::string& error);
    void forget();
    std::string backupPath() const;

    Os::ICommandRunner& runner_;
    Settings settings_;
    Os::StateFile state_;
};
