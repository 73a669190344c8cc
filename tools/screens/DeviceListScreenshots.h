#pragma once

#include "ScreenshotCase.h"

// The client's home in its states, and the setup guide.
ScreenshotCases deviceListScreenshots();
