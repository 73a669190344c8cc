/*
 * Turns the outcome of a helper install into sentences for three places in the program. Each
 * public function first asks installFailureReason for a short reason; an empty one means there is
 * nothing to report and ends the function with an empty string. Otherwise the reason is set into a
 * sentence for that place, and the two longer notices add advice from tryAgainText. Nothing is
 * stored, so the same outcome gives the same text as long as the language stays the same.
 */
#include "UI/HelperInstallNotice.h"

#include <QCoreApplication>

namespace {

// Free functions have no tr of their own, so the translation context is named here. Placeholders
// are filled after the lookup, which lets a translation move them.
QString noticeText(const char* text) { return QCoreApplication::translate("HelperInstallNotice", text); }

// Why the helper was not installed; empty when nothing went wrong.
QString installFailureReason(MainApp::HelperInstallOutcome outcome) {
    switch (outcome) {
        case MainApp::HelperInstallOutcome::Dismissed:
            return noticeText("administrator approval was not given");
        case MainApp::HelperInstallOutcome::NotAuthorized:
            return noticeText("this user may not approve it as an administrator");
        case MainApp::HelperInstallOutcome::CouldNotAsk:
            return noticeText("no authentication agent runs to ask for approval");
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

// Advice fitting the reason: asking again helps after a dismissed or unanswered prompt, but not a
// user who may not approve.
QString tryAgainText(MainApp::HelperInstallOutcome outcome) {
    switch (outcome) {
        case MainApp::HelperInstallOutcome::Dismissed:
        case MainApp::HelperInstallOutcome::TimedOut:
            return noticeText(
                "Quillmere asks again the next time it starts; to try now, quit Quillmere and open it again.");
        case MainApp::HelperInstallOutcome::NotAuthorized:
            return noticeText("Quillmere asks again the next time it starts; an administrator can approve it then.");
        case MainApp::HelperInstallOutcome::CouldNotAsk:
            // Where nothing can ask (a remote or virtual display, a lab), the way it was installed is what works.
            return noticeText(
                "Quillmere asks again each time it starts where an authentication agent runs (a desktop session "
                "has one); elsewhere an administrator updates the helper by installing this version of Quillmere "
                "again the way it was installed.");
        case MainApp::HelperInstallOutcome::ElevatorFailed:
        case MainApp::HelperInstallOutcome::Failed:
        // Listed only to complete the switch: both callers return before this when there is no
        // failure reason.
        case MainApp::HelperInstallOutcome::NotNeeded:
        case MainApp::HelperInstallOutcome::Installed:
            break;
    }
    return noticeText("Quillmere tries again the next time it starts; to try now, quit Quillmere and open it again.");
}

}  // namespace

namespace HelperInstallNotice {

// Short: it stands above every screen until closed; the settings say how to try again.
QString forFirstScreen(MainApp::HelperInstallOutcome outcome, const QString& updatedTo) {
    const QString why = installFailureReason(outcome);
    if (why.isEmpty()) return {};
    const QString what = updatedTo.isEmpty()
                             ? noticeText("The helper service was not updated: %1.").arg(why)
                             : noticeText("Updated to version %1, but not the helper service: %2.").arg(updatedTo, why);
    return what + ' ' + noticeText("Connections keep working; see Settings.");
}

// Unlike the other two, this one says that connecting is impossible, as no helper runs.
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
