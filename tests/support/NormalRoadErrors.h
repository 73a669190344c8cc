#pragma once

#include <string>

namespace QuillmereTest {

// The first ERROR or CRITICAL line of the program's log text that is not one the program writes at that level
// on a normal road (a network without a UPnP gateway, a link that reconnects, a run from the build folder);
// empty when there is none.
std::string firstUnexpectedError(const std::string& log);

}  // namespace QuillmereTest
