// What the window tells product analytics beyond the screens shown: the developer back end picked on the sign-in
// screen (which decides the analytics environment), and the choices made in the update dialog and on the update
// banner.
#include <QVariantMap>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "UI/Dialogs/UpdateDialog.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/UIController.h"
#include "UI/Widgets/UpdateBanner.h"
#include "Utils/Logger.h"

namespace {

Quillmere::Analytics::QuillmereAnalyticsManager& analytics() {
    return Quillmere::Analytics::QuillmereAnalyticsManager::instance();
}

}  // namespace

void UIController::wireOnboardingAnalytics() {
    connect(loginScreen, &LoginScreen::backendChanged, this, [](const QString& backend) {
        analytics().setEnvironmentFromBackend(backend);
        Logger::info(
            QStringLiteral("UIController: Analytics environment updated from backend selection: %1").arg(backend),
            QString(), 0);
    });
}

// Connected in the dialog's own context: the reminder's rebinding of its snooze to this controller leaves them be.
void UIController::wireUpdateDialogAnalytics(UpdateDialog* dialog) {
    // The dialog's own version and criticality: the manager may have moved on to another report since.
    const auto track = [dialog](const char* action) {
        return [dialog, action] {
            analytics().trackUpdateDialogAction(QString::fromLatin1(action), dialog->shownVersion(),
                                                {{QStringLiteral("is_critical"), dialog->isCritical()}});
        };
    };
    connect(dialog, &UpdateDialog::downloadRequested, dialog, track("download"));
    connect(dialog, &UpdateDialog::cancelDownloadRequested, dialog, track("cancel_download"));
    connect(dialog, &UpdateDialog::installRequested, dialog, track("install"));
    connect(dialog, &UpdateDialog::installLaterRequested, dialog, track("install_later"));
    // "Try Again" only: a check the window starts is not the person's choice in the dialog.
    connect(dialog, &UpdateDialog::tryAgainClicked, dialog, track("check_again"));
    connect(dialog, &UpdateDialog::snoozed, dialog, [dialog](int days) {
        analytics().trackUpdateDialogAction(QStringLiteral("snooze"), dialog->shownVersion(),
                                            {{QStringLiteral("snooze_days"), days}});
    });
}

void UIController::trackUpdateBannerClick(UpdateBanner::ClickSource source) {
    if (!updateBanner) return;
    const QString from =
        source == UpdateBanner::ClickSource::Button ? QStringLiteral("button") : QStringLiteral("banner");
    analytics().trackUpdateDialogAction(
        QStringLiteral("banner_click"), updateBanner->version(),
        {{QStringLiteral("is_critical"), updateBanner->isCritical()}, {QStringLiteral("source"), from}});
}
