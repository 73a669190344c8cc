/*
 * Renders the JavaScript text of a polkit rule, with the unit name and the configured group set
 * into fixed text. The rule answers YES only when unit, seat, group and verb all match. Each other
 * request gets NOT_HANDLED, which is no refusal: polkit goes on to later rules and then to the
 * action's own defaults, so an administrator can still authenticate for it.
 */
#include "Platform/HelperServicePolkitRule.h"

namespace HelperServicePolkitRule {

std::string render(const HelperServiceLocations& locations) {
    // The group is a plain name (HelperServiceLocations::isValid): nothing in it needs escaping.
    return std::string(
               "// Members of the Quillmere helper's group at this machine's seat may start, stop and restart\n"
               "// the helper service; from anywhere else (a remote login, a job, a container) it is the\n"
               "// administrator's to allow.\n"
               "polkit.addRule(function(action, subject) {\n"
               "    if (action.id != \"org.freedesktop.systemd1.manage-units\" ||\n"
               "        action.lookup(\"unit\") != \"") +
           HelperServiceLocations::kUnitName +
           "\" ||\n"
           "        !subject.local || !subject.active ||\n"
           "        !subject.isInGroup(\"" +
           locations.group +
           "\")) {\n"
           "        return polkit.Result.NOT_HANDLED;\n"
           "    }\n"
           "    var verb = action.lookup(\"verb\");\n"
           "    if (verb == \"start\" || verb == \"stop\" || verb == \"restart\") {\n"
           "        return polkit.Result.YES;\n"
           "    }\n"
           "    return polkit.Result.NOT_HANDLED;\n"
           "});\n";
}

}  // namespace HelperServicePolkitRule
