#pragma once

#include <QProcess>
#include <QString>

// A dbus-daemon of its own for one test process; the address is empty when it could not start.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon.waitForStarted(5000)) return;
        while (daemon.state() == QProcess::Running && !daemon.canReadLine()) daemon.waitForReadyRead(100);
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateSessionBus() {
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    QString address;

private:
    QProcess daemon;
};
