#pragma once

#include <QString>

#include "MainApp.h"

// What a person is told when the helper service's install or update that this start asked for did not happen:
// what failed, what still works, how to try again. Empty when it happened or was not needed.
namespace HelperInstallNotice {

// For the first screen, with the old helper running; updatedTo names the version this start was updated to
// (empty when none), whose notice this one replaces.
QString forFirstScreen(MainApp::HelperInstallOutcome outcome, const QString& updatedTo);
// For the helper start-up screen, when no helper could be reached.
QString forUnreachableHelper(MainApp::HelperInstallOutcome outcome);
// For the settings, while the helper that runs is older than this program.
QString forSettings(MainApp::HelperInstallOutcome outcome);

}  // namespace HelperInstallNotice
