#pragma once

#include <QElapsedTimer>
#include <QString>

#include "Update/UpdateTrial.h"

// The program's side of an update on trial (UpdateTrial): every start of the version on trial is counted, one
// after too many unconfirmed starts hands over to the updater to go back to the old version, and reaching the
// window in time confirms the version.
class UpdateTrialStart {
public:
    // How long a start may take to reach its window and still confirm the version on trial.
    static constexpr int kConfirmLimitMs = 120000;

    explicit UpdateTrialStart(QString version);

    // At the program's start, once the application object exists (it tells where the program runs from); true
    // when the program must end now, because the updater goes back to the old version once it has. A program
    // that does not run from a per-user install has nothing to do.
    bool mustEndForRollBack();
    // The program reached its window; confirms the version on trial when that came within the limit.
    void reachedWindow();

private:
    QString root_;
    QString version_;
    bool onTrial_ = false;
    QElapsedTimer sinceStart_;
};
