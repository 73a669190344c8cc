#pragma once

#include <QString>

class QProgressDialog;
class QWidget;

// The dialogs of the network-sharing ("Performance Mode") workflow. All run modally over the parent (may be
// null); texts are translated in the MainApp context.
namespace NatReadinessDialogs {

enum class PromptAnswer { EnableNow, RemindLater, DontAskAgain };

void showRecheckResult(QWidget* parent, const QString& statusName, const QString& message);
// detail: the status message, shown above the note on what will be installed; a fallback text when empty.
PromptAnswer askEnablePerformanceMode(QWidget* parent, const QString& detail);
void showAlreadyInstalling(QWidget* parent);
bool confirmInstallFromSettings(QWidget* parent);
void showSetupError(QWidget* parent);
// A busy indicator without a cancel button, shown at once; the caller closes and deletes it.
QProgressDialog* showInstallProgress(QWidget* parent);
void showAllSet(QWidget* parent);
// True for "Restart Now".
bool askRestartNow(QWidget* parent);
void showRestartFailed(QWidget* parent);
void showSetupFailed(QWidget* parent, const QString& text);

}  // namespace NatReadinessDialogs
