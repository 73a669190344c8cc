// When the window announces an update, on an injected clock with a settings file of its own.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "UI/Updates/UpdateNotificationPolicy.h"

namespace {

using Action = UpdateNotificationPolicy::Action;

// Gives each test a settings file in a temporary folder and a clock that stands still until the
// test changes hours_. Policies made within one test share store_, so a later one reads what an
// earlier one recorded.
class UpdateNotificationPolicyTest : public ::testing::Test {
protected:
    // The lambda reads hours_ through this whenever the policy asks the time, so changing hours_
    // also moves the clock of a policy already built. With hours_ at 12 it answers 2 March 2026,
    // 21:00.
    UpdateNotificationPolicy policy() {
        return UpdateNotificationPolicy(store_, [this] { return start_.addSecs(hours_ * 3600); });
    }
    Action background(UpdateNotificationPolicy& p, const QString& version) {
        return p.onUpdateAvailable(version, false, true, false);
    }

    // folder_ must stay declared before store_, whose initialiser asks it for a path. Members are
    // destroyed in reverse order, so the settings are written out before the folder is removed.
    QTemporaryDir folder_;
    QSettings store_{folder_.filePath("settings.ini"), QSettings::IniFormat};
    QDateTime start_ = QDateTime(QDate(2026, 3, 2), QTime(9, 0));
    qint64 hours_ = 0;
};

TEST_F(UpdateNotificationPolicyTest, RemindersComeEvery12Then6Then2HoursAndTheFourthIsTheReminderDialog) {
    struct Step {
        qint64 hour;
        Action expected;
    };
    // Intervals run from the last announcement, but the 48 and 96 hour marks run from the first.
    // Hour 54 is due because 6 hours have passed since 48, where an interval of 12 would wait
    // until 60.
    const Step steps[] = {
        {0, Action::Notice},           // the first report after launch
        {11, Action::None},            // 11 h since the last notice, interval 12
        {12, Action::Notice},          //
        {24, Action::Notice},          // third notice
        {36, Action::ReminderDialog},  // fourth
        {47, Action::None},            //
        {48, Action::ReminderDialog},  // 48 h after the first: every 6 hours
        {53, Action::None},            //
        {54, Action::ReminderDialog},  //
        {96, Action::ReminderDialog},  // 96 h after the first: every 2 hours
        {97, Action::None},            //
        {98, Action::ReminderDialog},
    };
    auto p = policy();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.hour);
        hours_ = step.hour;
        EXPECT_EQ(background(p, "1.4.0"), step.expected);
    }
}

TEST_F(UpdateNotificationPolicyTest, ASnoozeSilencesThatVersionForItsDaysOnly) {
    auto p = policy();
    // Reports at hours 0, 12, 24 and 36 make four announcements. The loop's last step leaves the
    // clock at 48, so the snooze runs until hour 120.
    for (int notice = 0; notice < 4; ++notice, hours_ += 12) background(p, "1.4.0");
    p.snooze("1.4.0", 3);
    EXPECT_EQ(p.dismissCount(), 0);
    EXPECT_EQ(p.snoozedUntil(), start_.addSecs(hours_ * 3600).addDays(3));
    hours_ += 60;
    EXPECT_EQ(background(p, "1.4.0"), Action::None);
    hours_ += 13;  // past the three days
    // At hour 121 a fifth announcement would be a dialog; a plain notice shows that the snooze
    // restarted the count.
    EXPECT_EQ(background(p, "1.4.0"), Action::Notice);
    EXPECT_EQ(p.dismissCount(), 1);

    p.snooze("1.4.0", 1);
    EXPECT_EQ(background(p, "1.5.0"), Action::Notice);  // a newer version is not held back
    EXPECT_EQ(p.lastNotifiedVersion(), "1.5.0");
    EXPECT_FALSE(p.snoozedUntil().isValid());
}

TEST_F(UpdateNotificationPolicyTest, TheStateOutlivesTheProgramAndTheFirstReportAfterLaunchNotifiesAtOnce) {
    {
        auto p = policy();
        for (int notice = 0; notice < 3; ++notice, hours_ += 12) background(p, "1.4.0");
    }
    // The loop left hours_ at 36, so this sets the clock back. The count of 3 comes through
    // store_, which makes the next announcement the fourth and therefore a dialog.
    hours_ = 25;  // only an hour after the last notice, but the program has started again
    auto restarted = policy();
    EXPECT_EQ(restarted.dismissCount(), 3);
    EXPECT_EQ(background(restarted, "1.4.0"), Action::ReminderDialog);
    hours_ = 26;
    EXPECT_EQ(background(restarted, "1.4.0"), Action::None);
}

TEST_F(UpdateNotificationPolicyTest, CriticalAndManualReportsAreNeitherDeferredNorCounted) {
    auto p = policy();
    // The last flag defers an ordinary background report, but a critical one is answered at once
    // and leaves nothing for takeDeferred().
    EXPECT_EQ(p.onUpdateAvailable("1.4.0", true, true, true), Action::CriticalDialog);
    EXPECT_EQ(p.onUpdateAvailable("1.4.0", false, false, false), Action::None);
    EXPECT_FALSE(p.takeDeferred());
    EXPECT_EQ(p.dismissCount(), 0);
    EXPECT_TRUE(p.lastNotifiedVersion().isEmpty());
}

TEST_F(UpdateNotificationPolicyTest, WhileTheHelperStartsOnlyTheLastReportIsHeldBackAndReplayedOnce) {
    auto p = policy();
    EXPECT_EQ(p.onUpdateAvailable("1.4.0", false, true, true), Action::Defer);
    EXPECT_EQ(p.onUpdateAvailable("1.4.1", false, true, true), Action::Defer);
    EXPECT_EQ(p.dismissCount(), 0);
    const auto deferred = p.takeDeferred();
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->version, "1.4.1");
    EXPECT_FALSE(p.takeDeferred());
    EXPECT_EQ(background(p, deferred->version), Action::Notice);
}

}  // namespace
