#pragma once

namespace Os {

// The scheduling share of the calling thread. Long background work (packing logs for support) gives way to
// the thread that draws the windows, so that the program stays responsive while it runs.
class ThreadPriority {
public:
    // The calling thread only; it cannot be raised again afterwards. True when the change was made.
    static bool lowerForCurrentThread();
};

}  // namespace Os
