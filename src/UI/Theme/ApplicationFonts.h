#pragma once

// Installs the shipped DM Sans faces from the resources; false when one of them could not be loaded.
bool loadApplicationFonts();
