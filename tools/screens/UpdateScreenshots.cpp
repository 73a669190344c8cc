/*
 * Shows the update dialog as a window of its own and as a sheet over a host, and the update banner
 * by itself. One table of functions brings a dialog to each page and is used for both forms, so
 * its 10 pages give 20 cases, and the 4 banner states make 24. Each case builds a new widget and
 * applies its state function to it, so no state carries over from one picture to the next.
 */
#include "UpdateScreenshots.h"

#include <QLabel>
#include <QVBoxLayout>
#include <functional>

#include "UI/Dialogs/UpdateDialog.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Widgets/UpdateBanner.h"

namespace {

// At namespace scope, so the lambdas in the tables can use it without a capture.
const QString kVersion = QStringLiteral("1.4.0");

QWidget* dialogOn(const std::function<void(UpdateDialog&)>& page) {
    auto* dialog = new UpdateDialog();
    // Set before the page function runs, so the notes are at hand when a page asks for them. The
    // sheet form sets no source.
    dialog->setReleaseNotesSource([] { return QStringLiteral("[CRITICAL] Fixes how a relay is chosen."); });
    page(*dialog);
    return dialog;
}

// The sheet over a window-sized page of the theme's background.
QWidget* sheetOn(const std::function<void(UpdateDialog&)>& page) {
    auto* host = new QWidget();
    host->resize(420, 640);
    host->setAutoFillBackground(true);
    QPalette palette = host->palette();
    palette.setColor(QPalette::Window, ThemeManager::instance()->backgroundColor());
    host->setPalette(palette);
    auto* dialog = new UpdateDialog();
    // The host already has its size here, and the page is chosen only once the dialog sits in it.
    dialog->embedIn(host);
    page(*dialog);
    return host;
}

QWidget* bannerOn(const std::function<void(UpdateBanner&)>& state) {
    auto* window = new QWidget();
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, ThemeManager::instance()->backgroundColor());
    window->setPalette(palette);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* banner = new UpdateBanner(window);
    // Every state starts from an ordinary available update; the critical case calls this again
    // with true, and the available case changes nothing.
    banner->setUpdateInfo(kVersion, false);
    state(*banner);
    layout->addWidget(banner);
    // Takes up the spare height, so the banner stays at the top instead of being stretched.
    layout->addStretch();
    window->resize(420, 80);
    return window;
}

}  // namespace

ScreenshotCases updateScreenshots() {
    const std::pair<const char*, std::function<void(UpdateDialog&)>> pages[] = {
        {"checking", [](UpdateDialog& d) { d.startManualCheck(); }},
        {"available", [](UpdateDialog& d) { d.showUpdateAvailable(kVersion, false); }},
        {"critical", [](UpdateDialog& d) { d.showUpdateAvailable(kVersion, true); }},
        {"reminder", [](UpdateDialog& d) { d.showUpdateReminder(kVersion); }},
        {"downloading", [](UpdateDialog& d) { d.showDownloading(kVersion, 45, false); }},
        {"ready", [](UpdateDialog& d) { d.showReadyToInstall(kVersion, false); }},
        {"installing",
         [](UpdateDialog& d) {
             // Applying follows the ready page, so the dialog already knows which version it is
             // installing.
             d.showReadyToInstall(kVersion, false);
             d.onUpdateApplying();
         }},
        {"up-to-date",
         [](UpdateDialog& d) {
             // The check is started first, so the answer arrives at a dialog that is waiting for
             // one.
             d.startManualCheck();
             d.onNoUpdateAvailable();
         }},
        {"error",
         [](UpdateDialog& d) {
             d.startManualCheck();
             d.onUpdateError(QStringLiteral("Fetching releases.linux-release.json failed: no data for too long"));
         }},
        {"download-error",
         [](UpdateDialog& d) {
             // The same error call as in the case above, but reached from a running download
             // instead of a check.
             d.showDownloading(kVersion, 45, false);
             d.onUpdateError(QStringLiteral("Downloading Quillmere-2.4.0-full.zip failed: no data for too long"));
         }},
    };
    ScreenshotCases cases;
    for (const auto& [state, page] : pages) {
        // The function is copied into the case, because the table is local and gone by the time
        // the case runs. The copy is named in the capture since C++17 does not let a lambda
        // capture a structured binding directly.
        cases.push_back(
            {QStringLiteral("update-dialog"), QString::fromLatin1(state), [page = page] { return dialogOn(page); }});
        cases.push_back(
            {QStringLiteral("update-sheet"), QString::fromLatin1(state), [page = page] { return sheetOn(page); }});
    }
    const std::pair<const char*, std::function<void(UpdateBanner&)>> banners[] = {
        {"available", [](UpdateBanner&) {}},
        {"critical", [](UpdateBanner& b) { b.setUpdateInfo(kVersion, true); }},
        {"downloading", [](UpdateBanner& b) { b.setDownloadProgress(45); }},
        {"ready", [](UpdateBanner& b) { b.setReadyToInstall(); }},
    };
    // Copies each function into its case for the same reason as the dialog pages.
    for (const auto& [state, setUp] : banners) {
        cases.push_back(
            {QStringLiteral("update-banner"), QString::fromLatin1(state), [setUp = setUp] { return bannerOn(setUp); }});
    }
    return cases;
}
