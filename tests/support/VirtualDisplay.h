#pragma once

#include <unistd.h>

#include <QByteArray>
#include <QProcess>
#include <QString>

// An Xvfb server of its own for one test process. Construct it before the application object: it points
// DISPLAY at the new server and selects Qt's X11 platform. `display` is empty when Xvfb could not start.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.setChildProcessModifier([fds] { close(fds[0]); });
        server.start("Xvfb",
                     {"-displayfd", QString::number(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        close(fds[1]);
        QByteArray number;
        char c;
        while (server.waitForStarted(5000) && read(fds[0], &c, 1) == 1 && c != '\n') number.append(c);
        close(fds[0]);
        if (number.isEmpty()) return;
        display = ":" + QString::fromLatin1(number);
        qputenv("DISPLAY", display.toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    ~VirtualDisplay() {
        server.terminate();
        if (!server.waitForFinished(5000)) server.kill();
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    QString display;

private:
    QProcess server;
};
