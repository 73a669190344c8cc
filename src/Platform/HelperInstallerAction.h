#pragma once

#include <string>

#include "Platform/HelperServiceLocations.h"

// The polkit action of the installer beside the installed helper: pkexec finds it by the program's path and
// shows its message in the password prompt, so that the person sees what root will run and what for.
namespace HelperInstallerAction {

std::string render(const HelperServiceLocations& locations);

}  // namespace HelperInstallerAction
