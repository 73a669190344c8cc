/*
 * Gathers the directories, socket path and group name of the helper service, starting from
 * built-in defaults that environment variables may replace, and joins the paths of single
 * installed files from them. fromEnvironment takes each value as it comes and checks nothing.
 * isValid is the separate step that tells whether the values may stand in a unit file or on a
 * command line, so it has to run before they are used there. Joined paths are built anew at each
 * call and so follow a later change of the fields.
 */
#include "Platform/HelperServiceLocations.h"

#include <cstdlib>
#include <utility>

namespace {

void overrideFromEnvironment(const char* variable, std::string& place) {
    // Ignored in a set-user-ID process, whose environment comes from the unprivileged caller.
    const char* value = ::secure_getenv(variable);
    // An empty variable counts as unset, so the environment can move a place but cannot blank it.
    if (value != nullptr && *value != '\0') place = value;
}

// Letters, digits and "/._-" are all that passes, which keeps out spaces, quotes, "%" and line
// breaks that would change the meaning of unquoted unit text. "/opt/quillmere" passes;
// "opt/quillmere" and "/opt/my dir" do not.
bool isPlainAbsolutePath(const std::string& path) {
    // The size test refuses the empty string, so that front() has a character to read, and also
    // the bare root "/".
    if (path.size() < 2 || path.front() != '/') return false;
    for (const char character : path) {
        const bool plain = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                           (character >= '0' && character <= '9') || character == '/' || character == '.' ||
                           character == '_' || character == '-';
        if (!plain) return false;
    }
    // Only a whole ".." component is refused: "/opt/../etc" and "/opt/.." fail, while "/opt/a..b"
    // passes.
    return path.find("/../") == std::string::npos && !path.ends_with("/..");
}

// What groupadd accepts by default, and nothing an option or the unit file could misread.
bool isPlainGroupName(const std::string& name) {
    constexpr std::size_t kMaxGroupNameLength = 32;
    // The first character may be neither a hyphen nor a digit, so "-g" cannot be taken for an
    // option nor "1000" for a numeric group id.
    if (name.empty() || name.size() > kMaxGroupNameLength ||
        !((name.front() >= 'a' && name.front() <= 'z') || name.front() == '_')) {
        return false;
    }
    for (const char character : name) {
        const bool plain = (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') ||
                           character == '_' || character == '-';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

// Uses the same test as overrideFromEnvironment, so it is true exactly when fromEnvironment takes
// the socket path from the variable, even if that value equals the default.
bool HelperServiceLocations::socketChosenByEnvironment() {
    const char* value = ::secure_getenv(kSocketPathVariable);
    return value != nullptr && *value != '\0';
}

HelperServiceLocations HelperServiceLocations::fromEnvironment() {
    HelperServiceLocations locations;
    overrideFromEnvironment(kInstallDirectoryVariable, locations.installDirectory);
    overrideFromEnvironment(kSystemdUnitDirectoryVariable, locations.systemdUnitDirectory);
    overrideFromEnvironment(kStateDirectoryVariable, locations.stateDirectory);
    overrideFromEnvironment(kSocketPathVariable, locations.socketPath);
    overrideFromEnvironment(kLogDirectoryVariable, locations.logDirectory);
    overrideFromEnvironment(kGroupVariable, locations.group);
    overrideFromEnvironment(kPolkitActionDirectoryVariable, locations.polkitActionDirectory);
    overrideFromEnvironment(kPolkitRulesDirectoryVariable, locations.polkitRulesDirectory);
    return locations;
}

std::string HelperServiceLocations::installedBinaryPath() const { return installDirectory + "/" + kServiceName; }

std::string HelperServiceLocations::installedWireGuardProgramPath() const {
    return installDirectory + "/" + kWireGuardProgramName;
}

std::string HelperServiceLocations::installedInstallerPath() const { return installDirectory + "/" + kInstallerName; }

std::string HelperServiceLocations::installerActionPath() const {
    return polkitActionDirectory + "/" + kInstallerActionId + ".policy";
}

std::string HelperServiceLocations::polkitRulePath() const {
    return polkitRulesDirectory + "/" + kPolkitRuleFileName;
}

std::string HelperServiceLocations::unitFilePath() const { return systemdUnitDirectory + "/" + kUnitName; }

// The target in this path has to match the WantedBy line that HelperServiceUnit::render writes.
std::string HelperServiceLocations::bootLinkPath() const {
    return systemdUnitDirectory + "/multi-user.target.wants/" + kUnitName;
}

std::string HelperServiceLocations::stateFilePath() const { return stateDirectory + "/" + kStateFileName; }

bool HelperServiceLocations::isValid(std::string& reason) const {
    // A path field added to the struct needs a row here too, or it goes unchecked.
    const std::pair<const char*, const std::string*> places[] = {
        {"install directory", &installDirectory}, {"systemd unit directory", &systemdUnitDirectory},
        {"state directory", &stateDirectory},     {"socket path", &socketPath},
        {"log directory", &logDirectory},         {"polkit action directory", &polkitActionDirectory},
        {"polkit rules directory", &polkitRulesDirectory},
    };
    for (const auto& [name, place] : places) {
        if (!isPlainAbsolutePath(*place)) {
            // The first bad place ends the check; on success reason keeps whatever it held.
            reason = std::string("the ") + name + " \"" + *place + "\" is not a plain absolute path";
            return false;
        }
    }
    if (!isPlainGroupName(group)) {
        reason = "the group \"" + group + "\" is not a plain group name";
        return false;
    }
    return true;
}
