// The support dialogs open as windows of their own, deleted when closed: the issue reporter from settings,
// the connection page and Ctrl+Shift+L anywhere in the program (GlobalEventFilter); the log list from the helper
// start-up screen.
#include <QPointer>

#include "MainApp.h"
#include "UI/Dialogs/IssueReporterDialog.h"
#include "UI/Dialogs/LogCollectionDialog.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/UIController.h"

void UIController::wireSupportDialogs() {
    for (ServerDetailsScreen* view : {serverDetailsScreen, serverDetailsPanel})
        connect(view, &ServerDetailsScreen::reportIssueRequested, this, &UIController::onReportIssueRequested);
    connect(helperInitializationScreen(), &HelperInitializationScreen::showLogsRequested, this,
            &UIController::onShowLogsRequested);
}

void UIController::onReportIssueRequested() { openIssueReporter(mainApp); }

void UIController::openIssueReporter(MainApp* core) {
    const QPointer<MainApp> guarded(core);
    auto* dialog = new IssueReporterDialog([guarded] { return guarded ? guarded->validAuthToken() : QString(); });
    if (core && core->serviceEndpointSource()) dialog->setEndpointSource(core->serviceEndpointSource());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void UIController::onShowLogsRequested() {
    auto* dialog = new LogCollectionDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}
