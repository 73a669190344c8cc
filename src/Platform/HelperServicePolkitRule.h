#pragma once

#include <string>

#include "Platform/HelperServiceLocations.h"

// The polkit rule that lets members of the helper's group start, stop and restart the helper's unit without an
// administrator, as the unelevated program does when it finds the helper stopped, from a session at this machine's
// seat that is in front (polkit's local and active). Nothing else: no other unit, no other verb (reload, enable, mask
// stay the administrator's), nobody outside the group, and no remote login, job or container: a stop ends every
// member's tunnels.
namespace HelperServicePolkitRule {

std::string render(const HelperServiceLocations& locations);

}  // namespace HelperServicePolkitRule
