#pragma once

#include <QProcess>
#include <QString>
#include <QTest>

// The X clipboard as another program reads it: runs xclip while this process keeps serving its clipboard.
inline QString readXClipboard() {
    QProcess xclip;
    xclip.start("xclip", {"-o", "-selection", "clipboard"});
    if (!QTest::qWaitFor([&] { return xclip.state() == QProcess::NotRunning; }, 5000)) return "<xclip hung>";
    return QString::fromUtf8(xclip.readAllStandardOutput());
}
