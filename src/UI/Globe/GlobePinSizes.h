#pragma once

// On-screen sizes of a client's pin: the scene draws them and a click is matched against them.
inline constexpr double kClientPinPixels = 26;
inline constexpr double kSelectedPinPixels = 32;
