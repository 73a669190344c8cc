// Update notices through a notification service on a private session bus: whether one is there, what a notice
// carries, which click becomes which request, withdrawing a notice, and a refused notice.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include "Platform/PlatformNotificationManager.h"
#include "support/PrivateBusTestMain.h"
#include "support/StandInNotificationService.h"

namespace {

QString busAddress;

class PlatformNotificationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<StandInNotificationService>(busAddress);
        ASSERT_TRUE(service->registered);
    }
    // Shows a notice and waits until the service has it.
    RecordedNotice show(const QString& version, bool critical) {
        // Waiting for the count to grow past this value keeps an earlier notice from being taken
        // for the new one.
        const qsizetype before = service->notices().size();
        manager.showUpdateNotification(version, critical);
        EXPECT_TRUE(QTest::qWaitFor([&] { return service->notices().size() > before; }, 5000));
        // The service having the notice is not enough: the manager also needs the id it answers
        // with, for replacing, closing and matching clicks.
        StandInNotificationService::settle();
        // The wait above only records a failure and goes on, so an empty list has to be handled
        // here.
        return service->notices().isEmpty() ? RecordedNotice{} : service->notices().constLast();
    }

    PlatformNotificationManager manager;
    std::unique_ptr<StandInNotificationService> service;
};

// Does without the fixture, whose service would already own the name at the first check.
TEST(PlatformNotificationAvailabilityTest, AvailableExactlyWhileAServiceOwnsTheName) {
    PlatformNotificationManager manager;
    EXPECT_FALSE(manager.isAvailable());
    {
        StandInNotificationService service(busAddress);
        ASSERT_TRUE(service.registered);
        EXPECT_TRUE(manager.isAvailable());
    }
    EXPECT_FALSE(manager.isAvailable());
}

TEST_F(PlatformNotificationManagerTest, PermissionIsGrantedBeforeTheRequestReturns) {
    QSignalSpy granted(&manager, &PlatformNotificationManager::permissionGranted);
    manager.requestPermission();
    // No event loop runs between the request and this check, so the signal must be emitted within
    // the call itself.
    ASSERT_EQ(granted.count(), 1);
    EXPECT_TRUE(granted[0][0].toBool());
}

TEST_F(PlatformNotificationManagerTest, ANoticeNamesTheVersionAndANewerOneTakesItsPlace) {
    const RecordedNotice first = show("2.1.0", false);
    EXPECT_EQ(first.appName, "Quillmere");
    EXPECT_EQ(first.summary, "Update Available");
    EXPECT_EQ(first.body, "Quillmere version 2.1.0 is now available.");
    // The list alternates between an action's key, which comes back with a click, and the label
    // the user sees.
    EXPECT_EQ(first.actions,
              (QStringList{"default", "Open", "update-now", "Update Now", "remind-later", "Remind Me Later"}));
    EXPECT_EQ(first.hints.value("urgency").toInt(), 1);
    // Zero asks for a new notice, while the id of a shown one asks the service to replace it, as
    // the second notice does below.
    EXPECT_EQ(first.replacesId, 0u);

    const RecordedNotice critical = show("2.2.0<b>", true);
    EXPECT_EQ(critical.summary, "Critical Update Available");
    // The body may be read as markup, so the version's angle brackets must arrive escaped.
    EXPECT_EQ(critical.body, "Quillmere version 2.2.0&lt;b&gt; is a critical update and should be installed now.");
    // A critical update offers no way to put it off, and its urgency rises from 1 to 2.
    EXPECT_EQ(critical.actions, (QStringList{"default", "Open", "update-now", "Update Now"}));
    EXPECT_EQ(critical.hints.value("urgency").toInt(), 2);
    EXPECT_EQ(critical.replacesId, first.id);
}

TEST_F(PlatformNotificationManagerTest, EachActionOfTheShownNoticeBecomesItsRequest) {
    const RecordedNotice notice = show("2.1.0", false);
    QSignalSpy body(&manager, &PlatformNotificationManager::notificationBodyClicked);
    QSignalSpy updateNow(&manager, &PlatformNotificationManager::updateNowClicked);
    QSignalSpy remindLater(&manager, &PlatformNotificationManager::remindLaterClicked);
    // The expected counts are running totals over the whole table. After "default" and
    // "update-now" they are 1, 1, 0; the foreign id and the unknown action add nothing to 1, 1, 1.
    const struct {
        uint id;
        QString action;
        int body, updateNow, remindLater;
    } cases[] = {
        {notice.id, "default", 1, 0, 0},      {notice.id, "update-now", 1, 1, 0},
        {notice.id, "remind-later", 1, 1, 1}, {notice.id + 100, "default", 1, 1, 1},  // another program's notice
        {notice.id, "unknown", 1, 1, 1},
    };
    for (const auto& c : cases) {
        service->click(c.id, c.action);
        StandInNotificationService::settle();
        EXPECT_EQ(body.count(), c.body) << c.action.toStdString() << " on " << c.id;
        EXPECT_EQ(updateNow.count(), c.updateNow) << c.action.toStdString() << " on " << c.id;
        EXPECT_EQ(remindLater.count(), c.remindLater) << c.action.toStdString() << " on " << c.id;
    }
}

TEST_F(PlatformNotificationManagerTest, AWithdrawnNoticeIsClosedAndItsClicksAreIgnored) {
    const RecordedNotice notice = show("2.1.0", false);
    manager.clearUpdateNotification();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->closedIds().contains(notice.id); }, 5000));
    QSignalSpy body(&manager, &PlatformNotificationManager::notificationBodyClicked);
    service->click(notice.id, "default");
    StandInNotificationService::settle();
    EXPECT_EQ(body.count(), 0);

    // Withdrawn while still on its way: closed as soon as the service names it.
    manager.showUpdateNotification("2.1.1", false);
    // No events have been processed since the notice was sent, so the manager has no id to close
    // yet and must remember the withdrawal until the answer comes.
    manager.clearUpdateNotification();
    // The service keeps the first notice in its list, so the late one is the second.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->notices().size() == 2; }, 5000));
    const uint late = service->notices().constLast().id;
    EXPECT_TRUE(QTest::qWaitFor([&] { return service->closedIds().contains(late); }, 5000));
}

TEST_F(PlatformNotificationManagerTest, ARefusedNoticeIsReportedWithItsVersion) {
    // Set before sending, so the service answers this notice with an error and the failure arrives
    // later as a signal.
    service->setRefusing(true);
    QSignalSpy failed(&manager, &PlatformNotificationManager::notificationFailed);
    manager.showUpdateNotification("2.1.0", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 5000));
    EXPECT_EQ(failed[0][0].toString(), "2.1.0");
    EXPECT_FALSE(failed[0][1].toBool());
}

}  // namespace

int main(int argc, char** argv) { return runTestsOnPrivateSessionBus<QCoreApplication>(argc, argv, busAddress); }
