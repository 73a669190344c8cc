#pragma once

#include "ScreenshotCase.h"

// The server's screens: the overview in its states, a client's page and the trusted devices.
ScreenshotCases serverScreenshots();
