#pragma once

#include <QObject>
#include <QUrl>

// Opens web pages in the person's browser through xdg-open, as Qt would, but with the browser's standard streams
// on /dev/null: the browser is the person's own program, and its messages do not belong in this program's terminal.
class WebBrowserLauncher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // True when xdg-open could be started.
    static bool open(const QUrl& url);

public slots:
    // For QDesktopServices::setUrlHandler, so that the window's links open the same way.
    void openUrl(const QUrl& url) { open(url); }
};
