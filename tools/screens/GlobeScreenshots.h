#pragma once

#include "ScreenshotCase.h"

// The 3D globe in its client and server scenes, and the 2D world map.
ScreenshotCases globeScreenshots();
