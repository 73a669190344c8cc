/*
 * Builds the text of the polkit policy file that lets pkexec recognise the installed installer and
 * show its own message in the prompt.
 */
#include "Platform/HelperInstallerAction.h"

namespace HelperInstallerAction {

// The exec.path annotation is what pkexec matches against the program it is asked to run, so it
// must be the very path the installer is installed at. auth_admin in all three defaults asks for
// an administrator's password on each run, for local and remote sessions alike; auth_admin_keep
// would remember the approval for a while.
std::string render(const HelperServiceLocations& locations) {
    // The locations are plain absolute paths (HelperServiceLocations::isValid): nothing in them needs escaping.
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
               "<policyconfig>\n"
               "  <vendor>Ombrel</vendor>\n"
               "  <action id=\"") +
           HelperServiceLocations::kInstallerActionId +
           "\">\n"
           "    <description>Install, repair or remove the Quillmere helper service, or set up NAT for it"
           "</description>\n"
           "    <message>Authentication is required to install, repair or remove the Quillmere helper service (from "
           "the programs the maker signed), or to set up the kernel's NAT for it and restart</message>\n"
           "    <defaults>\n"
           "      <allow_any>auth_admin</allow_any>\n"
           "      <allow_inactive>auth_admin</allow_inactive>\n"
           "      <allow_active>auth_admin</allow_active>\n"
           "    </defaults>\n"
           "    <annotate key=\"org.freedesktop.policykit.exec.path\">" +
           locations.installedInstallerPath() +
           "</annotate>\n"
           "  </action>\n"
           "</policyconfig>\n";
}

}  // namespace HelperInstallerAction
