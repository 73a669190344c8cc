#pragma once

#include <QString>
#include <memory>

class QDBusUnixFileDescriptor;

namespace Os {

// systemd-logind's inhibitor lock over the system bus: while the descriptor that Inhibit returns is
// open, logind holds off what the lock names. Dropping the descriptor releases it.
class LogindInhibitor {
public:
    LogindInhibitor();
    ~LogindInhibitor();
    LogindInhibitor(const LogindInhibitor&) = delete;
    LogindInhibitor& operator=(const LogindInhibitor&) = delete;

    // what: logind's colon-separated list ("sleep:idle"); mode "block". False with error set on failure.
    bool acquire(const QString& what, const QString& who, const QString& why, QString& error);
    void release();
    bool isHeld() const;

private:
    std::unique_ptr<QDBusUnixFileDescriptor> lock;
};

}  // namespace Os
