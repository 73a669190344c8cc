#pragma once

#include "ScreenshotCase.h"

// The connection card of the device list and the stand-alone server details page in each connection state.
ScreenshotCases serverDetailsScreenshots();
