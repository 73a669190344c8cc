#pragma once

#include <QByteArray>
#include <string>
#include <utility>
#include <vector>

#include "IsolatedAppEnvironment.h"
#include "Platform/HelperServiceLocations.h"

namespace QuillmereTest {

// The environment that points helper service management at these places and its group.
inline std::vector<std::pair<const char*, std::string>> helperServiceVariables(const HelperServiceLocations& places) {
    return {{HelperServiceLocations::kGroupVariable, places.group},
            {HelperServiceLocations::kInstallDirectoryVariable, places.installDirectory},
            {HelperServiceLocations::kSystemdUnitDirectoryVariable, places.systemdUnitDirectory},
            {HelperServiceLocations::kStateDirectoryVariable, places.stateDirectory},
            {HelperServiceLocations::kSocketPathVariable, places.socketPath},
            {HelperServiceLocations::kLogDirectoryVariable, places.logDirectory},
            {HelperServiceLocations::kPolkitActionDirectoryVariable, places.polkitActionDirectory},
            {HelperServiceLocations::kPolkitRulesDirectoryVariable, places.polkitRulesDirectory}};
}

// For the rest of the test, helper service management in this process uses these places and group, and no user
// asked for an install (a test run with sudo adds nobody to a group).
inline void pointHelperServiceAt(IsolatedAppEnvironment& environment, const HelperServiceLocations& places) {
    for (const auto& [name, value] : helperServiceVariables(places)) {
        environment.setEnvironment(name, QByteArray::fromStdString(value));
    }
    environment.setEnvironment("PKEXEC_UID", "");
    environment.setEnvironment("SUDO_UID", "");
}

// For the rest of the test, helper service management works in a machine of its own under root (laid out as a
// real one: ROOT/opt/quillmere, ROOT/etc/systemd/system, ...) with a group of the test's own, and no user asked
// for the install. The places it uses.
inline HelperServiceLocations pointHelperServiceUnder(IsolatedAppEnvironment& environment, const std::string& root,
                                                      const std::string& group) {
    HelperServiceLocations places;
    places.installDirectory = root + "/opt/quillmere";
    places.systemdUnitDirectory = root + "/etc/systemd/system";
    places.stateDirectory = root + "/var/lib/quillmere";
    places.socketPath = root + "/run/quillmere/helper.sock";
    places.logDirectory = root + "/var/log/quillmere";
    places.polkitActionDirectory = root + "/usr/share/polkit-1/actions";
    places.polkitRulesDirectory = root + "/etc/polkit-1/rules.d";
    places.group = group;
    pointHelperServiceAt(environment, places);
    return HelperServiceLocations::fromEnvironment();
}

}  // namespace QuillmereTest
