#pragma once

#include "ScreenshotCase.h"

// The log collection dialog and the issue reporter in their states.
ScreenshotCases supportScreenshots();
