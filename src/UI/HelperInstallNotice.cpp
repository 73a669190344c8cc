#include "UI/HelperInstallNotice.h"

#include <QCoreApplication>

namespace {

QString noticeText(const char* text) { return QCoreApplication::translate("HelperInstallNotice", text); }

// Why the helper was not installed; empty when nothing went wrong.
QString installFailureReason(MainApp::HelperInstallOutcome outcome) {
    switch (outcome) {
        case MainApp::HelperInstallOutcome::Dismissed:
            return noticeText("administrator approval was not given");
        case MainApp::HelperInstallOutcome::NotAuthorized:
            return noticeText("this user may not approve it as an administrator");
        case MainApp::HelperInstallOutcome::CouldNotAsk:
            return noticeText("no administrator approval could be asked for (no authentication agent is running)");
        case MainApp::HelperInstallOutcome::TimedOut:
            return noticeText("the administrator approval was not answered in time");
        case MainApp::HelperInstallOutcome::ElevatorFailed:
            return noticeText("the administrator approval prompt could not be started (pkexec)");
        case MainApp::HelperInstallOutcome::Failed:
            return noticeText("its installation failed");
        case MainApp::HelperInstallOutcome::NotNeeded:
        case MainApp::HelperInstallOutcome::Installed:
            break;
    }
    return {};
}

QString tryAgainText(MainApp::HelperInstallOutcome outcome) {
    switch (outcome) {
        case MainApp::HelperInstallOutcome::Dismissed:
        case MainApp::HelperInstallOutcome::TimedOut:
            return noticeText(
                "Quillmere asks again the next time it starts; to try now, quit Quillmere and open it again.");
        case MainApp::HelperInstallOutcome::NotAuthorized:
            return noticeText("Quillmere asks again the next time it starts; an administrator can approve it then.");
        case MainApp::HelperInstallOutcome::CouldNotAsk:
            return noticeText(
                "Quillmere asks again the next time it starts; open it from your desktop session, whose "
                "authentication agent shows the approval prompt.");
        case MainApp::HelperInstallOutcome::ElevatorFailed:
        case MainApp::HelperInstallOutcome::Failed:
        case MainApp::HelperInstallOutcome::NotNeeded:
        case MainApp::HelperInstallOutcome::Installed:
            break;
    }
    return noticeText("Quillmere tries again the next time it starts; to try now, quit Quillmere and open it again.");
}

}  // namespace

namespace HelperInstallNotice {

QString forFirstScreen(MainApp::HelperInstallOutcome outcome, const QString& updatedTo) {
    const QString why = installFailureReason(outcome);
    if (why.isEmpty()) return {};
    const QString what =
        updatedTo.isEmpty()
            ? noticeText("Quillmere's helper service could not be updated: %1.").arg(why)
            : noticeText("Quillmere has been updated to version %1, but its helper service could not be updated: %2.")
                  .arg(updatedTo, why);
    return what + ' ' + noticeText("Connections keep working with the helper service installed before.") + ' ' +
           tryAgainText(outcome);
}

QString forUnreachableHelper(MainApp::HelperInstallOutcome outcome) {
    const QString why = installFailureReason(outcome);
    if (why.isEmpty()) return {};
    return noticeText("Quillmere could not install its helper service: %1. Without it Quillmere cannot connect.")
               .arg(why) +
           ' ' + tryAgainText(outcome);
}

QString forSettings(MainApp::HelperInstallOutcome outcome) {
    const QString why = installFailureReason(outcome);
    if (why.isEmpty()) return {};
    return noticeText("The helper service is older than this version of Quillmere: %1.").arg(why) + ' ' +
           tryAgainText(outcome);
}

}  // namespace HelperInstallNotice
