// The update banner's three states, its clamped progress, its colours and its clicks, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/UpdateBanner.h"

namespace {

QPushButton* updateButton(UpdateBanner& banner) { return banner.findChild<QPushButton*>(); }

TEST(UpdateBannerTest, ShowsTheAnnouncementTheDownloadOrTheReadyUpdate) {
    struct Case {
        const char* name;
        std::function<void(UpdateBanner&)> steps;
        const char* text;
        bool buttonShown;
    };
    const Case cases[] = {
        {"announced", [](UpdateBanner&) {}, "Update available: 1.4.0 - Click to install", true},
        {"critical", [](UpdateBanner& b) { b.setUpdateInfo("1.4.0", true); },
         "Critical update available: 1.4.0 - Update required for security", true},
        {"downloading", [](UpdateBanner& b) { b.setDownloadProgress(35); }, "Downloading version 1.4.0... 35%", false},
        {"below zero", [](UpdateBanner& b) { b.setDownloadProgress(-5); }, "Downloading version 1.4.0... 0%", false},
        {"above 100", [](UpdateBanner& b) { b.setDownloadProgress(150); }, "Downloading version 1.4.0... 100%", false},
        {"ready",
         [](UpdateBanner& b) {
             b.setDownloadProgress(80);
             b.setReadyToInstall();
             b.setDownloadProgress(90);
         },
         "Update Ready", true},
        {"cleared",
         [](UpdateBanner& b) {
             b.setReadyToInstall();
             b.clearDownloadState();
         },
         "Update available: 1.4.0 - Click to install", true},
        {"critical while downloading",
         [](UpdateBanner& b) {
             b.setDownloadProgress(10);
             b.setUpdateInfo("1.4.0", true);
         },
         "Downloading version 1.4.0... 10%", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateBanner banner;
        banner.setUpdateInfo("1.4.0", false);
        c.steps(banner);
        EXPECT_EQ(banner.text(), c.text);
        EXPECT_EQ(!updateButton(banner)->isHidden(), c.buttonShown);
    }
}

TEST(UpdateBannerTest, ItsTintFollowsTheCriticality) {
    UpdateBanner banner;
    banner.setUpdateInfo("1.4.0", false);
    const QString normal = banner.styleSheet();
    banner.setDownloadProgress(10);
    banner.setUpdateInfo("1.4.0", true);
    EXPECT_NE(banner.styleSheet(), normal);
    EXPECT_EQ(banner.styleSheet(), UiStyle::cardStyleSheet("UpdateBanner", UiStyle::errorColor()));
}

TEST(UpdateBannerTest, ALeftClickAnywhereOrOnTheButtonIsOneClickThatSaysWhere) {
    UpdateBanner banner;
    banner.setUpdateInfo("1.4.0", false);
    banner.resize(400, 44);
    banner.show();
    QSignalSpy clicked(&banner, &UpdateBanner::clicked);
    QTest::mouseClick(&banner, Qt::RightButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 0);
    QTest::mouseClick(&banner, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 1);
    QTest::mouseClick(updateButton(banner), Qt::LeftButton);
    ASSERT_EQ(clicked.count(), 2);
    EXPECT_EQ(clicked.at(0).at(0).value<UpdateBanner::ClickSource>(), UpdateBanner::ClickSource::Strip);
    EXPECT_EQ(clicked.at(1).at(0).value<UpdateBanner::ClickSource>(), UpdateBanner::ClickSource::Button);
}

}  // namespace
