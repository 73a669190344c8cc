#pragma once

#include "ScreenshotCase.h"

// The pages of the program's window as they are today, each alone with the real theme applied.
ScreenshotCases programScreenshots();
