#pragma once

#include "ScreenshotCase.h"

// The screens a newcomer passes, each alone with the real theme applied, over the globe.
ScreenshotCases onboardingScreenshots();
