#pragma once

#include <QByteArray>
#include <string>
#include <utility>
#include <vector>

#include "IsolatedAppEnvironment.h"
#include "Platform/HelperServiceLocations.h"

namespace QuillmereTest {

// The environment that points helper service management at these places (the group is left as it is).
inline std::vector<std::pair<const char*, std::string>> helperServiceVariables(const HelperServiceLocations& places) {
    return {{HelperServiceLocations::kInstallDirectoryVariable, places.installDirectory},
            {HelperServiceLocations::kSystemdUnitDirectoryVariable, places.systemdUnitDirectory},
            {HelperServiceLocations::kStateDirectoryVariable, places.stateDirectory},
            {HelperServiceLocations::kSocketPathVariable, places.socketPath},
            {HelperServiceLocations::kLogDirectoryVariable, places.logDirectory}};
}

// For the rest of the test, helper service management in this process uses these places.
inline void pointHelperServiceAt(IsolatedAppEnvironment& environment, const HelperServiceLocations& places) {
    for (const auto& [name, value] : helperServiceVariables(places)) {
        environment.setEnvironment(name, QByteArray::fromStdString(value));
    }
}

}  // namespace QuillmereTest
