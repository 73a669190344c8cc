#pragma once

#include <QObject>
#include <QUrl>

// Opens web pages and folders in the person's programs through xdg-open, as Qt would, but with their standard
// streams on /dev/null (the browser and the file manager are the person's own programs, and their messages do not
// belong in this program's terminal) and without forking this large process (Os::startDetached).
class WebBrowserLauncher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~WebBrowserLauncher() override;

    // True when xdg-open could be started.
    static bool open(const QUrl& url);

    // QDesktopServices::openUrl opens web links and local files (the window's links, the folder of a log package)
    // this way while this launcher lives.
    void handleDesktopLinks();

public slots:
    void openUrl(const QUrl& url) { open(url); }

private:
    bool handling_ = false;
};
