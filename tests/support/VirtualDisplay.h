#pragma once

#include <QString>

#include "XvfbServer.h"

// An Xvfb server of its own for one test process. Construct it before the application object: it points
// DISPLAY at the new server and selects Qt's X11 platform. `display` is empty when Xvfb could not start.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    QString display;

private:
    QuillmereTest::XvfbServer server;
};
