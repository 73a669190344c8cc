// The support dialogs open as windows of their own, deleted when closed: the issue reporter from settings,
// the connection page and Ctrl+Shift+L anywhere in the program; the log list from the helper start-up screen.
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>

#include "MainApp.h"
#include "UI/Dialogs/IssueReporterDialog.h"
#include "UI/Dialogs/LogCollectionDialog.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/UIController.h"
#include "Utils/Logger.h"

void UIController::wireSupportDialogs() {
    for (ServerDetailsScreen* view : {serverDetailsScreen, serverDetailsPanel})
        connect(view, &ServerDetailsScreen::reportIssueRequested, this, &UIController::onReportIssueRequested);
    connect(helperInitializationScreen(), &HelperInitializationScreen::showLogsRequested, this,
            &UIController::onShowLogsRequested);
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L), mainWindow());
    shortcut->setContext(Qt::ApplicationShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
        Logger::info(QStringLiteral("Key combination detected: Opening IssueReporterDialog"), QString(), 0);
        onReportIssueRequested();
    });
}

void UIController::onReportIssueRequested() {
    const QPointer<MainApp> core(mainApp);
    auto* dialog = new IssueReporterDialog([core] { return core ? core->validAuthToken() : QString(); });
    if (mainApp && mainApp->serviceEndpointSource()) dialog->setEndpointSource(mainApp->serviceEndpointSource());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void UIController::onShowLogsRequested() {
    auto* dialog = new LogCollectionDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}
