/*
 * Gives the device list tests a shown screen whose surroundings they control: the stored mode, the
 * clock and the host's answers. SetUp stores client mode before it builds the screen, then hands
 * over the clock and the host before showing it. A test changes the host's plain fields first and
 * then calls the screen, because the host's queries return the values of that moment. The screen
 * is declared after the host it points to, so it is destroyed first.
 */
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "FakeLinkClock.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/DeviceList/IDeviceListHost.h"
#include "UI/DeviceList/ServerIdentity.h"

// The application core as the device list reads it, set by the test.
struct FakeDeviceListHost : IDeviceListHost {
    QString operationMode() const override { return mode; }
    bool isTunnelActive() const override { return tunnelActive; }
    bool isTunnelBeingStopped() const override { return tunnelBeingStopped; }
    QString activeServerId() const override { return activeServer; }
    // The id must have the normalized form that connectable() stores, or the lookup misses.
    bool hasClientConfigForServer(const QString& serverId) const override { return configs.contains(serverId); }

    QString mode = "client";
    bool tunnelActive = false;
    bool tunnelBeingStopped = false;
    QString activeServer;
    QSet<QString> configs;
};

// A shown device list without the globe, on a fake clock, in client mode.
class DeviceListFixture : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings().setValue("deviceMode", "client");
        screen = std::make_unique<DeviceListScreen>(nullptr, false);
        screen->setClock(clock);
        screen->setMainApp(&host);
        screen->resize(460, 720);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    }
    void TearDown() override { QSettings().remove("deviceMode"); }

    // The place is the same for each server made here, so a test of the globe's places overwrites
    // it.
    static Server server(const QString& name, bool online, bool client = false) {
        Server each;
        each.name = name;
        each.location = "Berlin, Germany";
        each.isOnline = online;
        each.isClientOf = client;
        return each;
    }
    static QString idOf(const Server& each) { return normalizedServerId(each); }

    // A server this device can connect to: a client of it with a stored configuration.
    Server connectable(const QString& name) {
        Server each = server(name, true, true);
        host.configs.insert(idOf(each));
        return each;
    }

    // An item without a row widget gives an empty name, so positions still match the list's.
    QStringList rowNames() const {
        QStringList names;
        for (int i = 0; i < screen->serverList()->count(); ++i) {
            QWidget* row = screen->serverList()->itemWidget(screen->serverList()->item(i));
            names << (row ? row->accessibleName() : QString());
        }
        return names;
    }

    // Empty both when there is no banner and when it is hidden.
    QString bannerText() const {
        auto* text = screen->findChild<QLabel*>("inAppNoticeBannerText");
        return text && text->isVisible() ? text->text() : QString();
    }

    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    FakeDeviceListHost host;
    std::unique_ptr<DeviceListScreen> screen;
};
