#pragma once

#include <string>

namespace Os {

// The system's event log: syslog. Only critical messages of the two programs are entered there.
// Tests point it at a datagram socket of their own through QUILLMERE_SYSLOG_SOCKET, which then receives
// RFC 3164 lines; without it messages go to /dev/log through syslog(3).
class SystemLog {
public:
    enum class Source {
        Program,  // ident "Quillmere", user facility
        Helper,   // ident "QuillmereHelper", daemon facility
    };

    static constexpr const char* kSocketEnvironmentVariable = "QUILLMERE_SYSLOG_SOCKET";

    // Enters one error-severity message. Failures are silent: the event log is a copy, never the only record.
    static void reportError(Source source, const std::string& message);

    // For signal handlers, which may not call syslog(3): a datagram socket connected now to the destination
    // (close-on-exec), or -1 when none answers. Each send on it carries signalContextHeader() + message.
    static int connectForSignalContext();
    static std::string signalContextHeader(Source source);
};

}  // namespace Os
