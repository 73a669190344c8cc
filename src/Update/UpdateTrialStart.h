#pragma once

#include <QString>

#include "Update/UpdateTrial.h"

// The program's side of an update on trial (UpdateTrial): every start of the version on trial is counted, one
// after too many unconfirmed starts hands over to the updater to go back to the old version, and reaching the
// first screen (in the window or behind the tray) confirms the version. What becomes of the helper after that
// (an install the person did not approve, a helper that is down) says nothing about the version itself.
class UpdateTrialStart {
public:
    explicit UpdateTrialStart(QString version);

    // At the program's start, once the application object exists (it tells where the program runs from); true
    // when the program must end now, because the updater goes back to the old version once it has. A program
    // that does not run from a per-user install has nothing to do.
    bool mustEndForRollBack();
    // The program's first screen is up: confirms the version on trial.
    void reachedFirstScreen();

private:
    QString root_;
    QString version_;
    bool onTrial_ = false;
};
