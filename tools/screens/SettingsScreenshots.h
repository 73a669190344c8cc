#pragma once

#include "ScreenshotCase.h"

// The device settings screen in its modes and with the developer section open, and the website rules editor.
ScreenshotCases settingsScreenshots();
