#pragma once

#include "IsolatedAppEnvironment.h"

namespace QuillmereTest {

// The test process's one application object, as a fixture's first member so that the members after it have it.
// The cases of a program share it: a second application object in one process is a fault.
struct SharedCoreApplication {
    SharedCoreApplication() { IsolatedAppEnvironment::ensureCoreApplication(); }
};

}  // namespace QuillmereTest
