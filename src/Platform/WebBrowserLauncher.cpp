/*
 * Hands URLs to xdg-open as a detached process. The object can also register itself as Qt's
 * handler for three schemes, so that QDesktopServices::openUrl ends in open as well, and its
 * destructor undoes that registration.
 */
#include "Platform/WebBrowserLauncher.h"

#include <QDesktopServices>
#include <QStandardPaths>

#include "Os/DetachedStart.h"

namespace {

// Registration and removal both walk this list, so a scheme added here is also unset again.
constexpr const char* kHandledSchemes[] = {"http", "https", "file"};

}  // namespace

WebBrowserLauncher::~WebBrowserLauncher() {
    // Qt warns about a handler destroyed while it is registered.
    if (!handling_) return;
    for (const char* scheme : kHandledSchemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

bool WebBrowserLauncher::open(const QUrl& url) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) return false;
    std::string error;
    return Os::startDetached({opener.toStdString(), url.toString(QUrl::FullyEncoded).toStdString()}, error);
}

void WebBrowserLauncher::handleDesktopLinks() {
    for (const char* scheme : kHandledSchemes) {
        // Qt finds the slot by this text at run time, so renaming openUrl without changing it
        // still compiles but breaks the links.
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "openUrl");
    }
    handling_ = true;
}
