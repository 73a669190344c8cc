#pragma once

#include <string>

#include "Platform/HelperServiceLocations.h"

// The polkit rule that lets members of the helper's group start, stop and restart the helper's unit without an
// administrator, as the unelevated program does when it finds the helper stopped. Nothing else: no other unit, no
// other verb (reload, enable, mask stay the administrator's), nobody outside the group.
namespace HelperServicePolkitRule {

std::string render(const HelperServiceLocations& locations);

}  // namespace HelperServicePolkitRule
