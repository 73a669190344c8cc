#include "Platform/WebBrowserLauncher.h"

#include <QDesktopServices>
#include <QProcess>

namespace {

constexpr const char* kHandledSchemes[] = {"http", "https", "file"};

}  // namespace

WebBrowserLauncher::~WebBrowserLauncher() {
    // Qt warns about a handler destroyed while it is registered.
    if (!handling_) return;
    for (const char* scheme : kHandledSchemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

bool WebBrowserLauncher::open(const QUrl& url) {
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    opener.setArguments({url.toString(QUrl::FullyEncoded)});
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    return opener.startDetached();
}

void WebBrowserLauncher::handleDesktopLinks() {
    for (const char* scheme : kHandledSchemes) {
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "openUrl");
    }
    handling_ = true;
}
