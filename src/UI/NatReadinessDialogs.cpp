/*
 * Shows the message boxes and the progress window for setting up the kernel's NAT, and returns
 * what the person chose. Nothing is loaded, restarted or remembered here: the callers act on the
 * answers. The boxes run modally and return once closed, while the progress window is handed back
 * still open.
 */
#include "UI/NatReadinessDialogs.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

namespace NatReadinessDialogs {
namespace {

// Stands in for QObject's tr in these free functions and looks the texts up under the MainApp
// context, where their translations have to be.
QString tr(const char* text) { return QCoreApplication::translate("MainApp", text); }

QString productName() { return QCoreApplication::applicationName(); }

// Blocks until the box is closed. With only an OK button there is no answer to return.
void inform(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace

void showRecheckResult(QWidget* parent, const QString& statusName, const QString& message) {
    // Both values are filled in one arg call, so a "%2" that happens to stand in the status name
    // is left as it is.
    inform(parent, QMessageBox::Information, tr("Status Updated"),
           tr("Current status: %1\n\n%2").arg(statusName, message));
}

PromptAnswer askEnablePerformanceMode(QWidget* parent, const QString& detail) {
    QMessageBox box(QMessageBox::Information, tr("Enable Performance Mode"),
                    tr("Use the Linux kernel's built-in NAT for better performance?"), QMessageBox::NoButton, parent);
    // A detail from the caller replaces the general explanation; the paragraph on loading the
    // modules follows in either case.
    const QString shown = detail.isEmpty() ? tr("The kernel's NAT (nftables masquerade) is not ready on this system. "
                                                "%1 is using its own NAT for now.")
                                                 .arg(productName())
                                           : detail;
    // The product name is filled into the second part alone, before joining, so percent signs in
    // the caller's detail stay untouched.
    box.setInformativeText(shown + tr("\n\n%1 can load the kernel modules nf_tables, nft_chain_nat and nft_masq "
                                      "automatically. Administrator approval is required; afterwards you can "
                                      "restart the computer or keep working.")
                                       .arg(productName()));
    QPushButton* enable = box.addButton(tr("Enable Now"), QMessageBox::AcceptRole);
    box.addButton(tr("Remind Me Later"), QMessageBox::RejectRole);
    QPushButton* never = box.addButton(tr("Don't Ask Again"), QMessageBox::DestructiveRole);
    box.setDefaultButton(enable);
    box.exec();
    if (box.clickedButton() == enable) return PromptAnswer::EnableNow;
    if (box.clickedButton() == never) return PromptAnswer::DontAskAgain;
    // Only the two other buttons are compared, so whatever else closes the box counts as Remind Me
    // Later, the answer that commits to nothing.
    return PromptAnswer::RemindLater;
}

void showAlreadyInstalling(QWidget* parent) {
    inform(parent, QMessageBox::Information, tr("Performance Setup"),
           tr("The kernel NAT modules are already being loaded."));
}

// True only for OK; Cancel or closing the box gives false.
bool confirmInstallFromSettings(QWidget* parent) {
    QMessageBox box(QMessageBox::Information, tr("Enable Performance Mode"),
                    tr("Use the Linux kernel's NAT for better performance?"), QMessageBox::Ok | QMessageBox::Cancel,
                    parent);
    box.setInformativeText(tr("%1 will load the kernel modules nf_tables, nft_chain_nat and nft_masq that the kernel's "
                              "NAT needs.\n\n"
                              "• Requires administrator approval\n• Setup usually takes less than a minute\n"
                              "• Nothing restarts unless you choose to when done")
                               .arg(productName()));
    box.setDefaultButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Ok;
}

void showSetupError(QWidget* parent) {
    inform(parent, QMessageBox::Critical, tr("Setup Error"), tr("Couldn't start the installation. Please try again."));
}

// Returns at once with the window showing, so the work can go on behind it. The caller has to
// close and delete it when the work ends; otherwise it lives as long as its parent. The range 0 to
// 0 makes the bar a busy indicator, as no progress is known.
QProgressDialog* showInstallProgress(QWidget* parent) {
    auto* progress = new QProgressDialog(
        tr("Loading the kernel NAT modules…\n\nThis usually takes less than a minute.\nPlease wait…"), QString(), 0, 0,
        parent);
    progress->setWindowTitle(tr("Performance Setup"));
    progress->setWindowModality(Qt::WindowModal);
    // Leaves the window without a cancel button, since nothing here could stop the work.
    progress->setCancelButton(nullptr);
    // By default the dialog holds back for a few seconds and may not appear for short work.
    progress->setMinimumDuration(0);
    progress->setValue(0);
    progress->show();
    return progress;
}

void showAllSet(QWidget* parent) {
    inform(parent, QMessageBox::Information, tr("All Set"), tr("The kernel NAT is already available on this system."));
}

// Only reports the choice; the restart is the caller's to start, and showRestartFailed is there
// for when that does not work.
bool askRestartNow(QWidget* parent) {
    QMessageBox box(QMessageBox::Information, tr("Setup Complete"), tr("Kernel NAT setup finished."),
                    QMessageBox::NoButton, parent);
    box.setInformativeText(
        tr("A restart may still be needed: a kernel updated since the computer last started loads its "
           "modules only after one.\n\nYou can restart now or later. %1 will continue using its own NAT "
           "engine until you restart.\n\nIf you restart now, the computer restarts at once: save any "
           "unsaved work first.")
            .arg(productName()));
    QPushButton* now = box.addButton(tr("Restart Now"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(tr("Restart Later"), QMessageBox::RejectRole);
    // Later is the default, so pressing Enter by habit does not restart the computer and lose
    // unsaved work.
    box.setDefaultButton(later);
    box.exec();
    return box.clickedButton() == now;
}

void showRestartFailed(QWidget* parent) {
    inform(parent, QMessageBox::Warning, tr("Restart Failed"),
           tr("Could not initiate system restart. Please restart the computer yourself."));
}

// The text is shown as given, so the caller must pass it translated and ready to read.
void showSetupFailed(QWidget* parent, const QString& text) {
    inform(parent, QMessageBox::Warning, tr("Setup Failed"), text);
}

}  // namespace NatReadinessDialogs
