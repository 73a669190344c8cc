#pragma once

#include "ScreenshotCase.h"

// Every page of the update dialog, as a window and as a sheet, and the update banner's states.
ScreenshotCases updateScreenshots();
