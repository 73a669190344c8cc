#pragma once

#include <string>

// Where the helper service lives on this machine. Each place can be moved through an environment
// variable so that tests install into a temporary root; the install checks refuse places that users
// other than root could change.
struct HelperServiceLocations {
    static constexpr const char* kServiceName = "QuillmereHelper";
    static constexpr const char* kUnitName = "quillmere-helper.service";
    static constexpr const char* kStateFileName = "quillmere.state";
    // Shipped beside the helper, which starts it from its own directory.
    static constexpr const char* kWireGuardProgramName = "quillmere-wireguard-go";
    // Shipped beside the helper and installed beside it: what pkexec runs for every install after the first.
    static constexpr const char* kInstallerName = "quillmere-helper-installer";
    // The polkit action that names the installer, so that the password prompt says what it is for.
    static constexpr const char* kInstallerActionId = "app.quillmere.install-helper";

    static constexpr const char* kDefaultInstallDirectory = "/opt/quillmere";
    static constexpr const char* kDefaultSystemdUnitDirectory = "/etc/systemd/system";
    static constexpr const char* kDefaultStateDirectory = "/var/lib/quillmere";
    static constexpr const char* kDefaultSocketPath = "/run/quillmere/helper.sock";
    static constexpr const char* kDefaultLogDirectory = "/var/log/quillmere";
    static constexpr const char* kDefaultPolkitActionDirectory = "/usr/share/polkit-1/actions";
    // polkitd's folder of local rules, which its package makes.
    static constexpr const char* kDefaultPolkitRulesDirectory = "/etc/polkit-1/rules.d";
    static constexpr const char* kPolkitRuleFileName = "50-quillmere-helper.rules";
    // Root and the members of this group may send the helper commands.
    static constexpr const char* kDefaultGroup = "quillmere";

    static constexpr const char* kInstallDirectoryVariable = "QUILLMERE_HELPER_INSTALL_DIR";
    static constexpr const char* kSystemdUnitDirectoryVariable = "QUILLMERE_SYSTEMD_UNIT_DIR";
    static constexpr const char* kStateDirectoryVariable = "QUILLMERE_HELPER_STATE_DIR";
    static constexpr const char* kSocketPathVariable = "QUILLMERE_HELPER_SOCKET";
    static constexpr const char* kLogDirectoryVariable = "QUILLMERE_HELPER_LOG_DIR";
    static constexpr const char* kGroupVariable = "QUILLMERE_HELPER_GROUP";
    static constexpr const char* kPolkitActionDirectoryVariable = "QUILLMERE_POLKIT_ACTION_DIR";
    static constexpr const char* kPolkitRulesDirectoryVariable = "QUILLMERE_POLKIT_RULES_DIR";

    std::string installDirectory = kDefaultInstallDirectory;
    std::string systemdUnitDirectory = kDefaultSystemdUnitDirectory;
    std::string stateDirectory = kDefaultStateDirectory;
    std::string socketPath = kDefaultSocketPath;
    std::string logDirectory = kDefaultLogDirectory;
    std::string group = kDefaultGroup;
    std::string polkitActionDirectory = kDefaultPolkitActionDirectory;
    std::string polkitRulesDirectory = kDefaultPolkitRulesDirectory;

    static HelperServiceLocations fromEnvironment();
    // True when QUILLMERE_HELPER_SOCKET names the helper's socket.
    static bool socketChosenByEnvironment();

    std::string installedBinaryPath() const;
    std::string installedWireGuardProgramPath() const;
    std::string installedInstallerPath() const;
    std::string installerActionPath() const;
    // The rule that lets the group start and stop the helper (HelperServicePolkitRule).
    std::string polkitRulePath() const;
    std::string unitFilePath() const;
    // systemd's record that the unit starts at boot, as "systemctl enable" makes it.
    std::string bootLinkPath() const;
    std::string stateFilePath() const;
    // Every place is an absolute path of plain characters and the group a plain name, so that they can
    // stand unquoted in the unit file and be given to the account tools.
    bool isValid(std::string& reason) const;
};
