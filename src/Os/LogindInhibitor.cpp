/*
 * Takes and drops a logind lock. acquire calls Inhibit and keeps the returned descriptor in lock,
 * whose presence is all that isHeld looks at; release or destruction gives it up.
 */
#include "Os/LogindInhibitor.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

namespace Os {
namespace {

constexpr int kCallTimeoutMs = 5000;

}  // namespace

LogindInhibitor::LogindInhibitor() = default;

// Defined here because unique_ptr can delete the descriptor only where its type is complete.
LogindInhibitor::~LogindInhibitor() = default;

bool LogindInhibitor::acquire(const QString& what, const QString& who, const QString& why, QString& error) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        error = "no system bus: " + bus.lastError().message();
        return false;
    }
    QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", bus);
    manager.setTimeout(kCallTimeoutMs);
    const QDBusReply<QDBusUnixFileDescriptor> reply = manager.call("Inhibit", what, who, why, QStringLiteral("block"));
    if (!reply.isValid()) {
        error = reply.error().message();
        return false;
    }
    if (!reply.value().isValid()) {
        error = "logind returned no descriptor";
        return false;
    }
    // Replaces an earlier lock only now that the new one is in hand; a failed acquire leaves the
    // earlier one held.
    lock = std::make_unique<QDBusUnixFileDescriptor>(reply.value());
    return true;
}

void LogindInhibitor::release() { lock.reset(); }

bool LogindInhibitor::isHeld() const { return lock != nullptr; }

}  // namespace Os
