#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A dbus-daemon of its own for one test process; the address is empty when it could not start. With
// Services::None the bus starts nothing on demand (the machine's session services, a notification daemon
// among them, stay out), so a test decides alone which services are there.
class PrivateSessionBus {
public:
    enum class Services { Installed, None };

    explicit PrivateSessionBus(Services services = Services::Installed) {
        QStringList arguments{"--session", "--nofork", "--print-address=1"};
        if (services == Services::None) {
            const QString config = configDirectory.filePath("session.conf");
            QFile file(config);
            if (!file.open(QIODevice::WriteOnly)) return;
            file.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
            file.close();
            arguments = {"--config-file=" + config, "--nofork", "--print-address=1"};
        }
        daemon.start("dbus-daemon", arguments);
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
    QTemporaryDir configDirectory;
    QProcess daemon;
};
