#pragma once

#include "ScreenshotCase.h"

// The shared widgets and the in-app overlays, each alone on a page of the theme's background.
ScreenshotCases widgetScreenshots();
