#pragma once

namespace Os {

// SIGPIPE, which by default ends a process that writes to a pipe nobody reads any more (its console
// piped into a reader that has gone). Ignored, such writes fail with EPIPE instead. Children started
// through this layer get the default disposition back.
class BrokenPipeSignal {
public:
    // True when the disposition was set.
    static bool ignore();
};

}  // namespace Os
