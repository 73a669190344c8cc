// The client's home offscreen: which rows and buttons the servers get, what pressing them asks for and
// what it refuses, the dock through the connection states, the sheet and the globe's places.
#include <QAccessible>
#include <QApplication>
#include <QLayout>
#include <QListWidget>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextDocument>
#include <cmath>
#include <functional>
#include <optional>

#include "DeviceListFixture.h"
#include "UI/DeviceList/CityLocations.h"
#include "UI/DeviceList/ServerRowAction.h"
#include "UI/Overlays/InApp.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Widgets/BottomBar.h"
#include "UI/Widgets/ConnectControl.h"
#include "UI/Widgets/WebSocketStatusWidget.h"

namespace {

// The cases overlap on purpose, so the order of the checks decides. The offline server has the
// other flags and facts set and still gets None. The configured client also carries the third
// fact, which yields Requesting when the second is false, so Hidden has to be decided before
// Requesting.
TEST(ServerRowActionTest, TheFirstMatchingCaseDecidesTheRowButton) {
    // Four flags in a row are easy to swap: online, this device, marked connected, client. So
    // make(true, false, true, true) is an online client that is marked connected.
    const auto make = [](bool online, bool thisDevice, bool marked, bool client) {
        Server each;
        each.isOnline = online;
        each.isCurrentDevice = thisDevice;
        each.isConnected = marked;
        each.isClientOf = client;
        return each;
    };
    const struct {
        const char* what;
        Server server;
        ServerRowFacts facts;
        ServerRowAction action;
    } cases[] = {
        {"offline, even if active", make(false, false, true, true), {true, true, true}, ServerRowAction::None},
        {"this very device, even if active",
         make(true, true, false, false),
         {true, false, false},
         ServerRowAction::ThisDevice},
        {"the active tunnel", make(true, false, false, true), {true, true, false}, ServerRowAction::Disconnect},
        {"marked connected, other tunnel active",
         make(true, false, true, true),
         {false, true, false},
         ServerRowAction::Connected},
        {"client with a configuration", make(true, false, false, true), {false, true, true}, ServerRowAction::Hidden},
        {"client without a configuration, request out",
         make(true, false, false, true),
         {false, false, true},
         ServerRowAction::Requesting},
        {"not yet a client", make(true, false, false, false), {false, false, false}, ServerRowAction::Use},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        EXPECT_EQ(serverRowAction(each.server, each.facts), each.action);
    }
}

// The points hold longitude as x and latitude as y, so London is (-0.1276, 51.5074). "Paris or
// London" gives London although Paris stands first in the text: the order of the city names
// decides, not the position. "new york, usa" shows that case does not matter, and a text that
// names no known city gives no value rather than 0, 0.
TEST(CityLocationsTest, TheFirstCityInNameOrderThatTheTextNamesGivesThePlace) {
    const struct {
        const char* text;
        std::optional<QPointF> place;
    } cases[] = {
        {"Paris or London", QPointF(-0.1276, 51.5074)},
        {"new york, usa", QPointF(-74.006, 40.7128)},
        {"Sao Paulo", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        EXPECT_EQ(cityCoordinatesFor(QString::fromUtf8(each.text)), each.place);
    }
}

using DeviceListScreenTest = DeviceListFixture;

// The order within the online and the offline group is kept, so A off, B on, C off, D on becomes
// B, D, A, C. The add row is an item of the same list, which makes five items for four servers and
// puts A at index 2.
TEST_F(DeviceListScreenTest, OnlineServersComeFirstInReceivedOrderAndTheAddRowLast) {
    const Server b = server("B", true);
    screen->updateServerList({server("A", false), b, server("C", false), server("D", true)});
    EXPECT_EQ(rowNames(), (QStringList{"B", "D", "A", "C", "Add new Quillmere server"}));
    QWidget* offline = screen->serverList()->itemWidget(screen->serverList()->item(2));
    EXPECT_EQ(offline->toolTip(), "Offline");
    // An offline row has no button at all, rather than a disabled one.
    EXPECT_EQ(offline->findChild<QPushButton*>("serverRowAction"), nullptr);
    // A screen reader reads each row's name and what its button offers (the row widgets are not offered to it).
    QStringList readOut;
    for (int i = 0; i < screen->serverList()->count(); ++i) {
        // Reads the item's roles, not the row widget. The add row has no description, which is why
        // its expected text ends in a colon and a space.
        const QListWidgetItem* item = screen->serverList()->item(i);
        readOut << item->data(Qt::AccessibleTextRole).toString() + ": " +
                       item->data(Qt::AccessibleDescriptionRole).toString();
    }
    EXPECT_EQ(readOut, (QStringList{"B: Use", "D: Use", "A: Offline", "C: Offline", "Add new Quillmere server: "}));
}

// A list long enough for its scroll bar still shows each row's button whole inside the list.
TEST_F(DeviceListScreenTest, RowButtonsStayInsideTheListBesideItsScrollBar) {
    std::vector<Server> many;
    for (int i = 0; i < 12; ++i) many.push_back(server(QString("S%1").arg(i), true));
    screen->updateServerList(many);
    screen->setListExpanded(true);
    QListWidget* list = screen->serverList();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->verticalScrollBar()->isVisible(); }, 2000));
    // The same servers are set again now that the scroll bar takes its width from the viewport.
    // The button is looked up only after this, since an update may replace the row widgets.
    screen->updateServerList(many);
    auto* button = list->itemWidget(list->item(0))->findChild<QPushButton*>("serverRowAction");
    ASSERT_NE(button, nullptr);
    // The button's place is taken in the viewport's coordinates, because the viewport is the part
    // of the list that the scroll bar leaves free. The whole rectangle has to lie inside it, not
    // just the left edge.
    const QRect shown(button->mapTo(list->viewport(), QPoint(0, 0)), button->size());
    EXPECT_TRUE(list->viewport()->rect().contains(shown)) << shown.right() << " in " << list->viewport()->width();
}

// The selected id and the list's current item can disagree. After B leaves the list its id is
// still selected while no item is current, so code that reads selectedServer() must expect an id
// that no row has. D is online then and still does not take B's place.
TEST_F(DeviceListScreenTest, TheFirstOnlineServerIsChosenAndAVanishedChoiceIsNotReplaced) {
    const Server b = server("B", true), d = server("D", true);
    screen->updateServerList({server("A", false), b, d});
    EXPECT_EQ(screen->selectedServer(), idOf(b));
    screen->updateServerList({server("A", false), d});
    EXPECT_EQ(screen->selectedServer(), idOf(b)) << "the choice stays although its server is gone";
    EXPECT_EQ(screen->serverList()->currentItem(), nullptr);
    // An empty list is what clears the choice. It also gives the next step a clean start: with
    // nothing selected, a list holding only an offline server must leave the selection empty.
    screen->updateServerList({});
    EXPECT_TRUE(screen->selectedServer().isEmpty());
    screen->updateServerList({server("A", false)});
    EXPECT_TRUE(screen->selectedServer().isEmpty()) << "nothing offline is chosen";
}

// A use request is pending from the click until markUseRequestCompleted() names the server, and
// while it is pending neither the row's button nor the control sends another. The answer's id is
// compared in normalized form, so letter case and braces do not matter.
TEST_F(DeviceListScreenTest, UseAsksOnceAndTheAnswerInAnyIdFormEndsTheRequest) {
    const Server b = server("B", true);
    screen->updateServerList({b});
    QSignalSpy use(screen.get(), &DeviceListScreen::useServer);
    // The row's button is looked up again for each check instead of being kept, since a change of
    // the row may replace its widget and leave an old pointer dangling.
    QTest::mouseClick(screen->rowButton(idOf(b)), Qt::LeftButton);
    ASSERT_EQ(use.size(), 1);
    EXPECT_EQ(screen->rowButton(idOf(b))->text(), "Requesting...");
    EXPECT_FALSE(screen->rowButton(idOf(b))->isEnabled());

    // Choosing the pending server and pressing the control asks no second time, and says what it waits for.
    QTest::mouseClick(screen->connectControl(), Qt::LeftButton, {}, screen->connectControl()->rect().center());
    EXPECT_EQ(use.size(), 1);
    EXPECT_EQ(bannerText(), "Still waiting for B to accept this device.");

    // The same id in braces and capitals must end the request that is looked up by its normalized
    // form below. B is still not marked as a client in the list, so once the request is gone its
    // row falls back to Use.
    screen->markUseRequestCompleted(b.id.toString(QUuid::WithBraces).toUpper(), true);
    EXPECT_FALSE(screen->hasPendingUseRequest(idOf(b)));
    EXPECT_EQ(screen->rowButton(idOf(b))->text(), "Use");
}

// The press works in two steps: the state, the dock's text and the disabled control change within
// the click, and connectToServer follows from the event loop. The window can therefore paint the
// connecting state before the work of connecting begins.
TEST_F(DeviceListScreenTest, ConnectEmitsOnceAfterTheDockShowsConnecting) {
    const Server b = connectable("Home");
    screen->updateServerList({b});
    EXPECT_EQ(screen->rowButton(idOf(b)), nullptr) << "the control connects a server with a configuration";
    QSignalSpy connectRequest(screen.get(), &DeviceListScreen::connectToServer);
    QTest::mouseClick(screen->connectControl(), Qt::LeftButton, {}, screen->connectControl()->rect().center());
    EXPECT_EQ(screen->connectionState(), DeviceListScreen::Connecting);
    EXPECT_EQ(screen->dockStatusText(), "Connecting to Home");
    EXPECT_FALSE(screen->connectControl()->isEnabled());
    // No event loop has run since the click, so a signal counted here would have been sent from
    // within it. The wait below succeeds only for a signal that arrives during the wait.
    EXPECT_EQ(connectRequest.size(), 0);
    ASSERT_TRUE(connectRequest.wait(1000));

    // A new list while connecting keeps the control from asking again.
    screen->updateServerList({b});
    EXPECT_FALSE(screen->connectControl()->isEnabled());
    // This call goes past the disabled control, so the screen itself has to refuse a second
    // attempt while one is running.
    screen->handleServerConnection(b);
    // The request is sent from the event loop, so a second one would show only after some events
    // have run. Counting without this pause would prove nothing.
    QTest::qWait(50);
    EXPECT_EQ(connectRequest.size(), 1);
}

// A configured server's row offers only Disconnect; once disconnected it has no button, and the control connects
// the same server again, not the first one listed.
TEST_F(DeviceListScreenTest, AfterTheRowsDisconnectTheControlConnectsTheSameServerAgain) {
    // Office is listed first and is just as connectable, so falling back to the first online
    // server would connect the wrong one.
    const Server office = connectable("Office");
    const Server home = connectable("Home");
    host.tunnelActive = true;
    host.activeServer = idOf(home);
    screen->updateServerList({office, home});
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    screen->setListExpanded(true);
    QSignalSpy disconnectRequest(screen.get(), &DeviceListScreen::disconnectFromServer);
    ASSERT_NE(screen->rowButton(idOf(home)), nullptr);
    ASSERT_EQ(screen->rowButton(idOf(home))->text(), "Disconnect");
    QTest::mouseClick(screen->rowButton(idOf(home)), Qt::LeftButton);
    // The row's button sends its request within the click and the screen is Idle at once. The
    // control's own disconnect shows Disconnecting first and sends the request later, so the two
    // paths need different checks.
    ASSERT_EQ(disconnectRequest.size(), 1);
    EXPECT_EQ(screen->connectionState(), DeviceListScreen::Idle);

    // The tunnel is down and the UI shell refreshes the list, as it does after every disconnect.
    host.tunnelActive = false;
    host.activeServer.clear();
    // The refresh reads the host, so the tunnel's fields have to be cleared before it. With the
    // tunnel still active for Home, the row would offer Disconnect again.
    screen->refreshServerList();
    EXPECT_EQ(screen->rowButton(idOf(home)), nullptr);
    QSignalSpy connectRequest(screen.get(), &DeviceListScreen::connectToServer);
    QTest::mouseClick(screen->connectControl(), Qt::LeftButton, {}, screen->connectControl()->rect().center());
    EXPECT_EQ(screen->connectionState(), DeviceListScreen::Connecting);
    // If the request does not come, the banner's text tells why the screen refused it.
    ASSERT_TRUE(connectRequest.wait(1000)) << bannerText().toStdString();
    EXPECT_EQ(connectRequest.at(0).at(0).value<Server>().name.toStdString(), "Home");
}

// The dock says disconnected at once; the helper has the tunnel down a moment later. Connect pressed in between is
// taken once the tunnel is down, not dropped as a press on a server still connected.
TEST_F(DeviceListScreenTest, AConnectPressedWhileTheTunnelIsGoingDownConnectsOnceItIsDown) {
    const Server home = connectable("Home");
    host.tunnelActive = true;
    host.activeServer = idOf(home);
    screen->updateServerList({home});
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    QSignalSpy connectRequest(screen.get(), &DeviceListScreen::connectToServer);
    screen->handleServerDisconnection(home);
    host.tunnelBeingStopped = true;
    screen->handleServerConnection(home);
    QTest::qWait(50);
    EXPECT_EQ(connectRequest.size(), 0) << "asked to connect while the tunnel is still up";

    host.tunnelActive = false;
    host.tunnelBeingStopped = false;
    host.activeServer.clear();
    // The refresh is what releases the kept press, so the host's three fields must already
    // describe a tunnel that is down.
    screen->refreshServerList();
    ASSERT_TRUE(connectRequest.wait(1000));
    EXPECT_EQ(connectRequest.at(0).at(0).value<Server>().name.toStdString(), "Home");
    // Sending the kept press uses it up. A second refresh with the tunnel still down must not
    // connect again.
    screen->refreshServerList();
    QTest::qWait(50);
    EXPECT_EQ(connectRequest.size(), 1);

    // Still up and not going down: the press is one on the connected server and asks for nothing.
    host.tunnelActive = true;
    host.activeServer = idOf(home);
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    screen->handleServerConnection(home);
    host.tunnelActive = false;
    // The tunnel is down now, so a press that had been kept would be sent by this refresh. The
    // count staying at one shows that the press was dropped when it was made.
    screen->refreshServerList();
    QTest::qWait(50);
    EXPECT_EQ(connectRequest.size(), 1);
}

// A Connect kept for a server the list no longer shows once the tunnel is down asks for nothing and says nothing:
// there is no server left to tell as offline.
TEST_F(DeviceListScreenTest, AConnectKeptForAServerNoLongerListedIsDropped) {
    const Server home = connectable("Home");
    host.tunnelActive = true;
    host.activeServer = idOf(home);
    screen->updateServerList({home});
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    screen->handleServerDisconnection(home);
    host.tunnelBeingStopped = true;
    screen->handleServerConnection(home);

    host.tunnelActive = false;
    host.tunnelBeingStopped = false;
    host.activeServer.clear();
    QSignalSpy connectRequest(screen.get(), &DeviceListScreen::connectToServer);
    // Office is online and configured, so a request counted below would mean that the press kept
    // for Home had been passed on to another server. The argument is built before the call, so
    // Office's configuration is stored by the time the screen reads the host.
    screen->updateServerList({connectable("Office")});
    screen->refreshServerList();
    EXPECT_EQ(bannerText(), QString());
    QTest::qWait(50);
    EXPECT_EQ(connectRequest.size(), 0);
}

// One row and the list's spacing; a first row whose height cannot be read counts as a 60 px row.
TEST(DeviceListSheetHeightTest, TheCollapsedSheetHoldsOneRow) {
    EXPECT_EQ(DeviceListScreen::collapsedSheetHeightFor(0, 4, 0), 76);
    EXPECT_EQ(DeviceListScreen::collapsedSheetHeightFor(3, 4, 60), 70);
    EXPECT_EQ(DeviceListScreen::collapsedSheetHeightFor(3, 4, 72), 82);
    EXPECT_EQ(DeviceListScreen::collapsedSheetHeightFor(3, 4, 0), 70);
    EXPECT_EQ(DeviceListScreen::collapsedSheetHeightFor(3, 4, -1), 70);
    EXPECT_EQ(DeviceListScreen::collapsedSheetHeightFor(3, -1, 60), 66);
}

// The cases run in order on one screen, and each starts from what the one before left. A banner
// left standing cannot pass for the next one, since the three texts differ.
TEST_F(DeviceListScreenTest, RefusedRequestsShowTheirBannerAndAskForNothing) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString banner;
    };
    const Server offline = server("Away", false, true);
    const Server home = connectable("Home");
    const Case cases[] = {
        {"an offline server",
         [&] {
             screen->updateServerList({offline});
             screen->handleServerConnection(offline);
         },
         "The selected server is currently offline. Please wait for it to come online or select another server."},
        {"server mode",
         [&] {
             // Only the stored setting changes here while the host still answers "client", so the
             // refusal follows the setting. Home is online and becomes the choice, which leaves
             // the mode as the reason to refuse.
             QSettings().setValue("deviceMode", "server");
             screen->updateServerList({home});
             QTest::mouseClick(screen->connectControl(), Qt::LeftButton, {}, screen->connectControl()->rect().center());
         },
         "Cannot connect to servers while in server mode. Please switch to client mode first."},
        {"nothing chosen",
         [&] {
             // The empty list drops the choice of Home made in the case before, so the control has
             // no server to act on.
             screen->updateServerList({});
             QTest::mouseClick(screen->connectControl(), Qt::LeftButton, {}, screen->connectControl()->rect().center());
         },
         "Please add a server or select an available server to connect."},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // Both spies exist before the case is arranged, so a signal sent from within the press is
        // counted as well as a later one.
        QSignalSpy connectRequest(screen.get(), &DeviceListScreen::connectToServer);
        QSignalSpy use(screen.get(), &DeviceListScreen::useServer);
        each.arrange();
        // Requests to connect are sent from the event loop, so one that was not refused needs this
        // time to show.
        QTest::qWait(40);
        EXPECT_EQ(bannerText(), each.banner);
        EXPECT_EQ(connectRequest.size() + use.size(), 0);
        EXPECT_EQ(screen->connectionState(), DeviceListScreen::Idle);
        // Back to client mode, or the next case would be refused for the mode and show the wrong
        // banner.
        QSettings().setValue("deviceMode", "client");
    }
}

// The screen waits for the shell's answer on the fixture's clock, so the ten seconds pass without
// real waiting. When no answer comes the connection is taken as still standing: the control offers
// to disconnect again and the dock shows its former line.
TEST_F(DeviceListScreenTest, DisconnectShowsAtOnceAndGivesTheControlBackAfterTenSecondsWithoutAnswer) {
    const Server home = connectable("Home");
    screen->updateServerList({home});
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    // The latency has to outlast the unanswered disconnect, since the same figure is expected
    // again at the end.
    screen->onCardLatencyChanged(42);
    EXPECT_EQ(screen->dockStatusText(), QString::fromUtf8("Connected · 42 ms"));
    QSignalSpy disconnectRequest(screen.get(), &DeviceListScreen::disconnectFromServer);
    QTest::mouseClick(screen->connectControl(), Qt::LeftButton, {}, screen->connectControl()->rect().center());
    EXPECT_EQ(screen->connectControl()->currentState(), ConnectControl::Disconnecting);
    EXPECT_EQ(screen->dockStatusText(), QString::fromUtf8("Disconnect…"));
    ASSERT_TRUE(disconnectRequest.wait(1000));
    EXPECT_EQ(idOf(disconnectRequest.at(0).at(0).value<Server>()), idOf(home));
    // 9900 ms is just short of the limit and must change nothing. The next 100 ms make 10000 and
    // give the control back. The change is expected right after advance(), without running the
    // event loop.
    clock->advance(9900);
    EXPECT_EQ(screen->connectControl()->currentState(), ConnectControl::Disconnecting);
    clock->advance(100);
    EXPECT_EQ(screen->connectControl()->currentState(), ConnectControl::Connected);
    EXPECT_TRUE(screen->connectControl()->isEnabled());
    EXPECT_EQ(screen->dockStatusText(), QString::fromUtf8("Connected · 42 ms"));
}

// The dock has a line of its own for each state, and the card may replace it only while the card's
// state agrees with the dock's.
TEST_F(DeviceListScreenTest, TheCardsTextReplacesTheConnectingLineOnlyInItsOwnState) {
    const Server home = connectable("Home");
    screen->updateServerList({home});
    screen->setConnectionUIState(DeviceListScreen::Connecting, idOf(home));
    screen->onCardStatusChanged(0, "Trying direct connection (40%)");
    EXPECT_EQ(screen->dockStatusText(), "Trying direct connection (40%)");
    // State 1 does not belong to a connecting dock, so "Direct" is not shown. The earlier progress
    // text is not kept either: the line goes back to naming the server.
    screen->onCardStatusChanged(1, "Direct");
    EXPECT_EQ(screen->dockStatusText(), "Connecting to Home");
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    // No latency has been reported in this test, so the line carries no figure.
    EXPECT_EQ(screen->dockStatusText(), "Connected");
    screen->setConnectionUIState(DeviceListScreen::Failed, idOf(home));
    EXPECT_EQ(screen->dockStatusText(), "Connection failed");
    EXPECT_EQ(screen->connectControl()->currentState(), ConnectControl::Failed);
    // Pressing after a failure goes back to the list, opened, and the control says so.
    EXPECT_EQ(screen->connectControl()->accessibleName(), "Clear the failure and show your servers");
    // This press only clears the failure. It does not try again: the screen is Idle afterwards,
    // and a new attempt takes a second press.
    QTest::mouseClick(screen->connectControl(), Qt::LeftButton, {}, screen->connectControl()->rect().center());
    EXPECT_EQ(screen->connectionState(), DeviceListScreen::Idle);
    EXPECT_TRUE(screen->isListExpanded());
}

// The list of places is ordered: this device first, the server second, and the checks rely on
// that. The test gives the server no coordinates, so its place is found from the city named in its
// location text.
TEST_F(DeviceListScreenTest, TheGlobeShowsTheRouteOfTheAttemptAndKeepsItOnFailure) {
    Server tokyo = connectable("Tokyo box");
    tokyo.location = "Tokyo, Japan";
    screen->updateServerList({tokyo});
    screen->onClientGeolocationUpdated("me", 52.52, 13.405, "Berlin");
    screen->setConnectionUIState(DeviceListScreen::Connecting, idOf(tokyo));
    auto places = screen->globeLocations();
    ASSERT_EQ(places.size(), 2);
    EXPECT_EQ(places[0].label, "You");
    // Points are built with longitude as x, the same order as the city table's, so a swap of the
    // two values would show here.
    EXPECT_EQ(QPointF(places[0].longitude, places[0].latitude), QPointF(13.405, 52.52));
    EXPECT_EQ(QPointF(places[1].longitude, places[1].latitude), QPointF(139.6917, 35.6895));
    // The server's colour tells the state: orange while connecting and green once connected, as
    // checked below.
    EXPECT_EQ(places[1].color, QColor(251, 146, 60));
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(tokyo));
    EXPECT_EQ(screen->globeLocations()[1].color, QColor(34, 197, 94));
    EXPECT_EQ(screen->globeRouteState(), 1);
    // A failure keeps both places, so the route of the failed attempt stays in view, and only the
    // route's state changes, from 1 to 3.
    screen->setConnectionUIState(DeviceListScreen::Failed, idOf(tokyo));
    EXPECT_EQ(screen->globeLocations().size(), 2);
    EXPECT_EQ(screen->globeRouteState(), 3);
}

// No place is made up for this device: until the service names one, no "You" stands anywhere, idle or connecting,
// and the connection shows the server alone.
TEST_F(DeviceListScreenTest, WithoutAGeolocationNoYouIsShownInAnyState) {
    Server tokyo = connectable("Tokyo box");
    tokyo.location = "Tokyo, Japan";
    screen->updateServerList({tokyo});
    // A listed server with a known place still gets no marker while idle. It appears once the
    // connection state names it.
    EXPECT_TRUE(screen->globeLocations().isEmpty());
    for (const int state : {DeviceListScreen::Connecting, DeviceListScreen::Connected, DeviceListScreen::Failed}) {
        SCOPED_TRACE(state);
        screen->setConnectionUIState(state, idOf(tokyo));
        const auto places = screen->globeLocations();
        ASSERT_EQ(places.size(), 1);
        EXPECT_TRUE(places[0].isServer);
        EXPECT_EQ(QPointF(places[0].longitude, places[0].latitude), QPointF(139.6917, 35.6895));
    }
}

// A server whose place is unknown stands nowhere: no house at 0°, 0° and no route to it, in any state.
TEST_F(DeviceListScreenTest, AServerWithoutAPlaceGetsNoMarkerAndNoRoute) {
    // The device's own place is known here, so the single marker expected below can only be "You",
    // and the missing one is the server's.
    screen->onClientGeolocationUpdated("me", 52.52, 13.405, "Berlin");
    // Two ways to have no place: no text at all, and a city that the lookup does not know.
    for (const char* location : {"", "Reykjavik"}) {
        SCOPED_TRACE(location);
        Server nowhere = connectable("Cabin");
        nowhere.location = location;
        screen->updateServerList({nowhere});
        for (const int state : {DeviceListScreen::Connecting, DeviceListScreen::Connected, DeviceListScreen::Failed}) {
            SCOPED_TRACE(state);
            screen->setConnectionUIState(state, idOf(nowhere));
            const auto places = screen->globeLocations();
            ASSERT_EQ(places.size(), 1);
            EXPECT_EQ(places[0].label, "You");
            EXPECT_FALSE(places[0].isServer);
        }
        // Back to Idle, so the second location starts without the first one's attempt.
        screen->setConnectionUIState(DeviceListScreen::Idle, QString());
    }
}

TEST_F(DeviceListScreenTest, OnlyAUsableGeolocationPlacesTheUser) {
    // A pair of exact zeros counts as no position, not as a point in the sea, and a latitude that
    // is not a number is refused although the longitude is fine. In both cases nothing is drawn.
    for (const auto& [latitude, longitude] : {std::pair{0.0, 0.0}, std::pair{std::nan(""), 10.0}}) {
        screen->onClientGeolocationUpdated("me", latitude, longitude, "");
        EXPECT_TRUE(screen->globeLocations().isEmpty());
    }
    // The refused reports must leave nothing behind that keeps a later good one from being used.
    screen->onClientGeolocationUpdated("me", 52.52, 13.405, "Berlin");
    ASSERT_EQ(screen->globeLocations().size(), 1);
    EXPECT_EQ(screen->globeLocations()[0].label, "You");
    EXPECT_EQ(screen->globeLocations()[0].latitude, 52.52);
}

TEST_F(DeviceListScreenTest, ATapOnTheDockOpensAndClosesTheSheetAndARightPressDoesNothing) {
    screen->updateServerList({server("B", true)});
    QWidget* dock = screen->dockWidget();
    // Taken before the first press, as the height that the sheet must return to exactly after
    // closing.
    const int collapsed = screen->sheetWidget()->height();
    // Press and release are sent apart, because a tap is judged over both: a right press followed
    // by its release must not count as one.
    QTest::mousePress(dock, Qt::RightButton, {}, QPoint(20, 50));
    QTest::mouseRelease(dock, Qt::RightButton, {}, QPoint(20, 50));
    EXPECT_FALSE(screen->isSheetOpen());
    QTest::mouseClick(dock, Qt::LeftButton, {}, QPoint(20, 50));
    EXPECT_TRUE(screen->isSheetOpen());
    EXPECT_TRUE(screen->isListExpanded());
    // The open flags change at once while the height follows by animation, so the flags are
    // checked directly and the height is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen->sheetWidget()->height() > collapsed + 100; }, 2000));
    QTest::mouseClick(dock, Qt::LeftButton, {}, QPoint(20, 50));
    EXPECT_FALSE(screen->isListExpanded());
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen->sheetWidget()->height() == collapsed; }, 2000));
}

// The connection card in the sheet, on the only listed server; the sheet takes the card as its child.
ServerDetailsScreen& cardShowing(DeviceListScreen& screen, const Server& server) {
    auto& card = *new ServerDetailsScreen();
    card.setEmbedded(true);
    screen.setConnectionCard(&card);
    screen.updateServerList({server});
    card.setServer(server);
    return card;
}

// Names and places come from the service as typed: markup in them is shown, never rendered, in the rows, the
// embedded card and the dock's tool tip.
TEST_F(DeviceListScreenTest, ServiceNamesAndPlacesAreShownAsTyped) {
    Server marked = connectable("<b>x</b>");
    marked.location = "<i>Berlin</i>";
    const Server other = server("<u>y</u>", false);
    auto& card = cardShowing(*screen, marked);
    screen->updateServerList({marked, other});
    card.setStatus(ServerDetailsScreen::Connected, "Connected to <b>x</b>");
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(marked));
    screen->onCardStatusChanged(ServerDetailsScreen::Connected, "Connected to <b>x</b>");
    QStringList shown;
    for (const QLabel* label : screen->findChildren<QLabel*>()) {
        // Only labels whose text holds an angle bracket can go wrong here.
        if (!label->text().contains(QLatin1Char('<'))) continue;
        if (label->textFormat() == Qt::RichText) continue;  // the dock's own markup, checked below
        shown << label->text();
        // A label in Qt's default automatic format renders its text as soon as it looks like
        // markup. A label therefore passes if it is set to plain text, or if Qt would not take its
        // text for markup.
        EXPECT_TRUE(label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text()))
            << label->text().toStdString() << " is rendered as markup";
    }
    // Without these the loop above could pass by finding no label to check.
    EXPECT_TRUE(shown.contains("<b>x</b>"));
    EXPECT_TRUE(shown.contains("<i>Berlin</i>"));
    EXPECT_TRUE(shown.contains("<u>y</u>"));
    EXPECT_TRUE(shown.contains("Connected to <b>x</b>"));
    QStringList tips;
    for (const QLabel* label : screen->findChildren<QLabel*>()) {
        if (label->toolTip().isEmpty()) continue;
        QTextDocument tip;  // as a tool tip reads it
        // Qt shows a tool tip as rich text when it looks like markup. A tip holding the raw name
        // would then read "Connected to x", its tags swallowed, while an escaped one reads back
        // with the tags visible.
        if (Qt::mightBeRichText(label->toolTip()))
            tip.setHtml(label->toolTip());
        else
            tip.setPlainText(label->toolTip());
        tips << tip.toPlainText();
    }
    EXPECT_TRUE(tips.contains("Connected to <b>x</b>")) << tips.join(" | ").toStdString();
}

// The whole connection card, subtitle included, shows in the collapsed sheet and clear of the bottom bar, at the
// screen's default size and at its least.
TEST_F(DeviceListScreenTest, TheCollapsedSheetShowsTheWholeConnectedCardAboveTheBottomBar) {
    const Server home = connectable("Home-PC");
    auto& card = cardShowing(*screen, home);
    card.setStatus(ServerDetailsScreen::Connected, "Direct");
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    for (const QSize size : {QSize(460, 560), QSize(420, 520)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        screen->resize(size);
        // The card's parent is the area that clips it, so this widget's edges are the edges of
        // what can be seen of the card.
        QWidget* viewport = card.parentWidget();
        ASSERT_NE(viewport, nullptr);
        // Worked out anew at each call, since the sheet is still moving until the wait below ends.
        // The point lies one pixel under the last visible row, so a sheet that just touches the
        // bar gives equal values and passes.
        const auto cardBottom = [&] { return viewport->mapTo(screen.get(), QPoint(0, viewport->height())).y(); };
        const int barTop = screen->findChild<BottomBar*>()->geometry().top();
        EXPECT_TRUE(QTest::qWaitFor([&] { return viewport->height() >= card.embeddedHeight(); }, 2000))
            << viewport->height() << " of " << card.embeddedHeight();
        EXPECT_LE(cardBottom(), barTop);
        EXPECT_GE(viewport->mapTo(screen.get(), QPoint(0, 0)).y(),
                  screen->dockWidget()->mapTo(screen.get(), QPoint(0, screen->dockWidget()->height())).y());
    }
}

// Collapsed, the sheet holds the card's header and subtitle, at one height in every state and for a new attempt after
// a failure; the state and a failure's "Report this issue" are read by opening the sheet.
TEST_F(DeviceListScreenTest, TheCollapsedSheetHoldsTheCardsHeaderInEveryStateAndOpensOnItsReport) {
    const Server home = connectable("Home-PC");
    auto& card = cardShowing(*screen, home);
    QPushButton* report = nullptr;
    for (auto* button : card.findChildren<QPushButton*>())
        if (button->accessibleName() == "Report this issue") report = button;
    ASSERT_NE(report, nullptr);
    QWidget* viewport = card.parentWidget();
    ASSERT_NE(viewport, nullptr);
    // isVisible() is also true for a widget that is scrolled or clipped out of view. The visible
    // region leaves out what the containers cut off, so comparing its size with the widget's tells
    // whether the whole control can be seen.
    const auto wholeInSheet = [&](QWidget* widget) {
        return widget->isVisible() && widget->visibleRegion().boundingRect().size() == widget->size();
    };
    screen->setConnectionUIState(DeviceListScreen::Connecting, idOf(home));
    // The sheet takes its height over time, so the measure is read only once it has reached what
    // the card asks for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewport->height() == card.embeddedHeight(); }, 2000));
    const int collapsed = viewport->height();
    const struct {
        const char* what;
        ServerDetailsScreen::ConnectionState cardState;
        DeviceListScreen::UiState listState;
        bool reportSent;
    } cases[] = {
        {"connected", ServerDetailsScreen::Connected, DeviceListScreen::Connected, false},
        {"failed", ServerDetailsScreen::Failed, DeviceListScreen::Failed, false},
        {"failed and reported", ServerDetailsScreen::Failed, DeviceListScreen::Failed, true},
        {"a new attempt after the failure", ServerDetailsScreen::Connecting, DeviceListScreen::Connecting, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // The card, the screen's state and the dock's line are told separately, and the card and
        // the screen have state types of their own. The table pairs the two, so that a case never
        // mixes one state with another.
        card.setStatus(each.cardState, "Timed out");
        card.setIssueReportSent(each.reportSent);
        screen->setConnectionUIState(each.listState, idOf(home));
        screen->onCardStatusChanged(each.cardState, "Timed out");
        ASSERT_FALSE(screen->isSheetOpen());
        EXPECT_TRUE(QTest::qWaitFor([&] { return viewport->height() == collapsed; }, 2000))
            << viewport->height() << " instead of " << collapsed;
        // The sheet could also keep its height by clipping the card, so the card's own need is
        // checked to be unchanged as well.
        EXPECT_EQ(card.embeddedHeight(), collapsed);
        const int barTop = screen->findChild<BottomBar*>()->geometry().top();
        EXPECT_LE(viewport->mapTo(screen.get(), QPoint(0, viewport->height())).y(), barTop);
    }

    // The last case left the card in a new attempt, so the failure is set up again, this time with
    // its report not yet sent.
    card.setStatus(ServerDetailsScreen::Failed, "Timed out");
    card.setIssueReportSent(false);
    screen->setConnectionUIState(DeviceListScreen::Failed, idOf(home));
    screen->onCardStatusChanged(ServerDetailsScreen::Failed, "Timed out");
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewport->height() == collapsed; }, 2000));
    EXPECT_FALSE(wholeInSheet(report)) << "the report control is read with the sheet open";
    // Opening the list opens the sheet that also holds the card, which is what brings the report
    // control into view.
    screen->setListExpanded(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return wholeInSheet(report); }, 2000));
}

QString cardStatusText(const ServerDetailsScreen& card) {
    for (auto* label : card.findChildren<QLabel*>())
        if (label->accessibleName() == "Connection status") return label->text();
    // A text that no card shows, so a missing status label fails as a readable difference instead
    // of a crash.
    return "<no status>";
}

// What the press does depends on the state: it connects when idle, disconnects when connected and
// only clears when failed. Callers have to know the state they press in.
void pressConnectControl(DeviceListScreen& screen) {
    QTest::mouseClick(screen.connectControl(), Qt::LeftButton, {}, screen.connectControl()->rect().center());
}

// A new attempt from the control shows itself on the card at once, not the last attempt's failure until the first
// report of the new one comes.
TEST_F(DeviceListScreenTest, TheControlsNewAttemptReplacesTheCardsFailureAtOnce) {
    const Server home = connectable("Home");
    auto& card = cardShowing(*screen, home);
    card.setStatus(ServerDetailsScreen::Failed, "Failed: timed out");
    screen->setConnectionUIState(DeviceListScreen::Failed, idOf(home));
    card.setServer(server("Old box", true, true));  // as the last attempt left it
    // The first press clears the failure and leaves the screen Idle. The second one starts the
    // attempt, so both are needed.
    pressConnectControl(*screen);
    ASSERT_EQ(screen->connectionState(), DeviceListScreen::Idle);
    pressConnectControl(*screen);
    ASSERT_EQ(screen->connectionState(), DeviceListScreen::Connecting);
    // No report has reached the card since the press, so its state, its text and its server come
    // from the screen. The server matters as much as the text: the card would otherwise go on
    // showing "Old box" while Home is being connected.
    EXPECT_EQ(card.connectionState(), ServerDetailsScreen::Connecting);
    EXPECT_EQ(cardStatusText(card), "Connecting to Home");
    EXPECT_EQ(card.currentServer().name, "Home");
}

// A failed state gives the card its failed look and plain words, whatever the card showed before.
TEST_F(DeviceListScreenTest, AFailedStateShowsConnectionFailedOnTheCard) {
    const Server home = connectable("Home");
    auto& card = cardShowing(*screen, home);
    const struct {
        const char* what;
        ServerDetailsScreen::ConnectionState before;
        QString beforeText;
    } cases[] = {
        {"the window told the reason", ServerDetailsScreen::Failed, "Failed: timed out"},
        {"still connecting", ServerDetailsScreen::Connecting, "Trying direct connection…"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        card.setStatus(each.before, each.beforeText);
        screen->setConnectionUIState(DeviceListScreen::Failed, idOf(home));
        EXPECT_EQ(card.connectionState(), ServerDetailsScreen::Failed);
        EXPECT_EQ(cardStatusText(card), "Connection failed");
    }
}

// A theme change gives the idle control to a server this device can connect to now, and only to one; a standing
// connection keeps its control whatever its server's state.
TEST_F(DeviceListScreenTest, AThemeChangeEnablesTheIdleControlOnlyForAConnectableServer) {
    const struct {
        const char* what;
        bool online;
        bool client;
        bool config;
        int state;
        bool enabled;
    } cases[] = {
        {"online, a client, configured", true, true, true, DeviceListScreen::Idle, true},
        {"offline", false, true, true, DeviceListScreen::Idle, false},
        {"not its client", true, false, true, DeviceListScreen::Idle, false},
        {"no configuration", true, true, false, DeviceListScreen::Idle, false},
        {"connected, the server now offline", false, true, true, DeviceListScreen::Connected, true},
    };
    // Both ways, whichever theme the test starts in.
    const auto changeTheme = [] {
        for (const int mode : {ThemeManager::Light, ThemeManager::Dark}) {
            ThemeManager::instance()->setThemeMode(mode);
            // Runs what the theme change has queued, so the control is read after the change has
            // taken effect.
            QCoreApplication::processEvents();
        }
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        Server box = server("Box", each.online, each.client);
        // The cases share one host, so a configuration left from the case before must not count
        // for this one.
        host.configs.clear();
        if (each.config) host.configs.insert(idOf(box));
        screen->updateServerList({box});
        screen->setConnectionUIState(each.state, idOf(box));
        changeTheme();
        EXPECT_EQ(screen->connectControl()->isEnabled(), each.enabled);
    }
    // An empty list clears the choice, and the theme change must not enable a control that has no
    // server to act on.
    screen->updateServerList({});
    screen->setConnectionUIState(DeviceListScreen::Idle, QString());
    changeTheme();
    EXPECT_FALSE(screen->connectControl()->isEnabled()) << "no server chosen";
}

// A switch, made shown or hidden, gives the home the theme's colours: the globe's place shows the theme's background
// and the list of servers the theme's card (under the rows' soft shadows).
TEST_F(DeviceListScreenTest, AThemeSwitchShownOrHiddenGivesTheHomeTheThemesColours) {
    screen->updateServerList({connectable("Box")});
    QScrollArea* globeArea = nullptr;
    // The list of servers is not found here, since a QListWidget is no QScrollArea. Areas that
    // hold a label are passed over, which leaves the one with the globe's place.
    for (auto* area : screen->findChildren<QScrollArea*>())
        if (!qobject_cast<QLabel*>(area->widget())) globeArea = area;
    ASSERT_TRUE(globeArea);
    const QPoint globePlace = globeArea->widget()->mapTo(screen.get(), globeArea->widget()->rect().center());
    QWidget* listViewport = screen->serverList()->viewport();
    // Starting from light makes each of the four changes below a real one: dark, light, then dark
    // and light again while hidden.
    ThemeManager::instance()->setThemeMode(ThemeManager::Light);
    QCoreApplication::processEvents();
    for (const bool hidden : {false, true}) {
        for (const auto mode : {ThemeManager::Dark, ThemeManager::Light}) {
            SCOPED_TRACE(std::string(hidden ? "hidden" : "shown") +
                         (mode == ThemeManager::Dark ? ", dark" : ", light"));
            // The screen is hidden before the change and shown only after it, so the new colours
            // must not depend on the screen being visible when the theme changes.
            if (hidden) screen->hide();
            ThemeManager::instance()->setThemeMode(mode);
            QCoreApplication::processEvents();
            screen->show();
            QCoreApplication::processEvents();
            // Nothing is drawn over the middle of the globe's place in this fixture, so the colour
            // has to match exactly.
            EXPECT_EQ(screen->grab().toImage().pixelColor(globePlace), ThemeManager::instance()->backgroundColor());
            // A point near the lower left corner of the list, away from the rows. The shadows may
            // still tint it a little, so only its lightness is compared, within 12 steps.
            const QColor list = listViewport->grab().toImage().pixelColor(2, listViewport->height() - 2);
            EXPECT_LT(std::abs(list.lightness() - ThemeManager::instance()->cardColor().lightness()), 12)
                << list.name().toStdString();
        }
    }
}

// Where a widget lies on the screen; empty unless all of it shows within each of its containers.
QRect wholePlaceOn(const QWidget& screen, QWidget* widget) {
    if (!widget || !widget->isVisible()) return {};
    for (QWidget* container = widget->parentWidget(); container; container = container->parentWidget()) {
        // Each container is checked, not just the screen: a widget scrolled half out of a viewport
        // can still lie within the screen while part of it is cut off.
        if (!container->rect().contains(QRect(widget->mapTo(container, QPoint()), widget->size()))) return {};
        // The test comes after the check above, so the screen's own rectangle counts too and the
        // window around it does not.
        if (container == &screen) break;
    }
    return QRect(widget->mapTo(&screen, QPoint()), widget->size());
}

// While a failure's notice shows on the home at the window's least size, the notice, the round control and the
// status line under it each show whole and none lies over another, in either theme: with the list opened after the
// notice came (as the window does it), with the notice coming over the open list, and with the sheet collapsed.
// Once the notice goes, the open list takes its room back.
TEST_F(DeviceListScreenTest, AFailuresNoticeLeavesTheControlAndTheStatusLineWholeAtTheLeastSize) {
    const Server home = connectable("Home-PC");
    auto& card = cardShowing(*screen, home);
    // The theme belongs to the whole process, so the one found here is put back at the end.
    const auto themeBefore = ThemeManager::instance()->currentMode();
    screen->resize(520, 520);
    QWidget* sheet = screen->sheetWidget();
    // While the sheet changes its height, the animation is a child of it. None left means that the
    // sheet is at rest and the places can be measured.
    const auto settled = [&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->findChild<QPropertyAnimation*>() == nullptr; }, 2000));
        QCoreApplication::processEvents();
    };
    const auto fail = [&](bool openList) {
        card.setStatus(ServerDetailsScreen::Failed, "Failed: the server did not answer within 30 seconds");
        screen->setConnectionUIState(DeviceListScreen::Failed, idOf(home));
        if (openList) screen->showServerList();
        settled();
    };
    const auto reset = [&] {
        screen->setConnectionUIState(DeviceListScreen::Idle, QString());
        screen->setListExpanded(false);
        settled();
    };
    // A first round without a notice measures the height of the open list. It is the height that
    // the list has to regain after the notice is gone.
    fail(true);
    const int openHeight = sheet->height();
    reset();
    const struct {
        const char* what;
        bool noticeFirst;
        bool listOpen;
    } cases[] = {
        {"the list opened after the notice", true, true},
        {"the notice over the open list", false, true},
        {"the sheet collapsed", false, false},
    };
    for (const auto mode : {ThemeManager::Light, ThemeManager::Dark}) {
        ThemeManager::instance()->setThemeMode(mode);
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(mode == ThemeManager::Dark ? "dark, " : "light, ") + each.what);
            const auto showNotice = [&] {
                return InApp::showNoticeBanner(screen.get(),
                                               "Connection failed: the server did not answer within 30 seconds\n\n"
                                               "Please ensure the server is online and try again.",
                                               false, false);
            };
            // The pointer becomes null if the banner is deleted, so a notice that went away by
            // itself is reported below as not shown instead of being read after its end.
            QPointer<QWidget> notice = each.noticeFirst ? showNotice() : nullptr;
            fail(each.listOpen);
            if (!notice) notice = showNotice();
            settled();
            QLabel* status = nullptr;
            // The status line is found by its accessible name, which holds the plain words
            // whatever markup the label's text carries.
            for (auto* label : screen->dockWidget()->findChildren<QLabel*>())
                if (label->accessibleName() == "Connection failed") status = label;
            ASSERT_NE(status, nullptr);
            const QRect noticePlace = wholePlaceOn(*screen, notice);
            const QRect controlPlace = wholePlaceOn(*screen, screen->connectControl());
            const QRect statusPlace = wholePlaceOn(*screen, status);
            // These come before the overlap checks because an empty rectangle intersects nothing:
            // a hidden notice would otherwise pass as one that covers nothing.
            EXPECT_FALSE(noticePlace.isEmpty()) << "the notice";
            EXPECT_FALSE(controlPlace.isEmpty()) << "the round control";
            EXPECT_FALSE(statusPlace.isEmpty()) << "the status line";
            EXPECT_FALSE(noticePlace.intersects(controlPlace)) << "the notice covers the round control";
            EXPECT_FALSE(noticePlace.intersects(statusPlace)) << "the notice covers the status line";
            EXPECT_FALSE(controlPlace.intersects(statusPlace)) << "the round control covers the status line";
            EXPECT_LE(sheet->mapTo(screen.get(), QPoint(0, sheet->height())).y(),
                      screen->findChild<BottomBar*>()->geometry().top())
                << "the sheet goes under the bottom bar";
            // Deleted by hand, so the room it took is free at once and the list's growth can be
            // checked without waiting for the banner to close.
            delete notice;
            if (each.listOpen) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->height() == openHeight; }, 2000))
                    << sheet->height() << " instead of " << openHeight;
            }
            // The next case needs an idle screen with its sheet closed, since it sets up its own
            // order of notice and list.
            reset();
        }
    }
    ThemeManager::instance()->setThemeMode(themeBefore);
}

// Opened as far as it goes, the sheet leaves the globe its least height and stays above the bottom bar, with and
// without the setup banner.
TEST_F(DeviceListScreenTest, TheOpenSheetStopsAboveTheBottomBar) {
    for (const bool withBanner : {false, true}) {
        SCOPED_TRACE(withBanner ? "with the setup banner" : "with servers");
        // Closed first, so that the second round opens the sheet again with its own content
        // instead of finding it open.
        screen->setListExpanded(false);
        // An empty list is what brings up the setup banner, and a single server is enough to keep
        // it away.
        screen->updateServerList(withBanner ? std::vector<Server>{} : std::vector<Server>{server("B", true)});
        screen->resize(460, 560);
        screen->setListExpanded(true);
        QWidget* sheet = screen->sheetWidget();
        const int barTop = screen->findChild<BottomBar*>()->geometry().top();
        // The sheet grows by animation, so its lower edge means something only when no animation
        // is left.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->findChild<QPropertyAnimation*>() == nullptr; }, 2000));
        // The column lays out the last height now rather than at its next pass.
        sheet->parentWidget()->layout()->activate();
        EXPECT_LE(sheet->mapTo(screen.get(), QPoint(0, sheet->height())).y(), barTop);
    }
}

// The banner needs client mode, an empty list and not having been closed. Server mode only hides
// it, so it comes back with client mode. Closing it lasts: a later empty list does not bring it
// back.
TEST_F(DeviceListScreenTest, WithoutServersTheSetupBannerShowsUntilClosedAndNeverInServerMode) {
    screen->updateServerList({});
    EXPECT_TRUE(screen->setupBannerWidget()->isVisible());
    QSignalSpy guide(screen.get(), &DeviceListScreen::showSetupGuideRequested);
    // The first button in the banner opens the guide and the last one closes the banner, so the
    // test depends on the order in which they were made.
    QTest::mouseClick(screen->setupBannerWidget()->findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_EQ(guide.size(), 1);
    // The host and the screen are told of the mode separately, and the host first, so that both
    // agree when the screen decides about the banner.
    host.mode = "server";
    screen->setDeviceMode("server");
    EXPECT_FALSE(screen->setupBannerWidget()->isVisible());
    host.mode = "client";
    screen->setDeviceMode("client");
    ASSERT_TRUE(screen->setupBannerWidget()->isVisible());
    const auto buttons = screen->setupBannerWidget()->findChildren<QPushButton*>();
    QTest::mouseClick(buttons.last(), Qt::LeftButton);
    screen->updateServerList({});
    EXPECT_FALSE(screen->setupBannerWidget()->isVisible());
    screen->updateServerList({server("B", true)});
    EXPECT_FALSE(screen->setupBannerWidget()->isVisible());
}

TEST_F(DeviceListScreenTest, TheSetupGuideFollowsTheListAndIsMadeAnewAfterClosing) {
    screen->updateServerList({});
    screen->showSetupGuide();
    // The guide deletes itself after closing, so it is watched through a pointer that becomes null
    // by then. A plain pointer would dangle.
    QPointer<SetupGuideSheet> guide = screen->setupGuide();
    ASSERT_TRUE(guide);
    EXPECT_TRUE(guide->isVisible());
    EXPECT_FALSE(guide->showsServerFound());
    // The open guide is updated by the list itself; nothing in the test tells it that a server was
    // found.
    screen->updateServerList({server("B", true)});
    EXPECT_TRUE(guide->showsServerFound());
    guide->close();
    // The deletion comes from the event loop some time after close(), so it is waited for. Only
    // then does the next call have to build a new guide.
    EXPECT_TRUE(QTest::qWaitFor([&] { return guide.isNull(); }, 1000));
    screen->showSetupGuide();
    EXPECT_TRUE(screen->setupGuide());
}

}  // namespace

// A screen reader reads each of the dock's rates under its caption, with the figure the dock shows.
TEST_F(DeviceListScreenTest, TheDocksRatesAreReadUnderTheirCaptionsWithTheirFigures) {
    // Finds a rate by its caption, which is the label's accessible name, and returns the figure
    // from its description. With no such label the returned text names the missing caption.
    const auto spoken = [&](const QString& caption) {
        for (auto* value : screen->findChildren<QLabel*>("connectRateValue"))
            if (value->accessibleName() == caption)
                return QAccessible::queryAccessibleInterface(value)->text(QAccessible::Description);
        return QStringLiteral("no value named ") + caption;
    };
    const Server home = connectable("Home");
    screen->updateServerList({home});
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    // The first rate is the download and the second the upload, in bytes per second with 1024 to
    // the kilobyte: 1536 / 1024 = 1.5 and 2048 / 1024 = 2.0.
    screen->onCardTransferRatesChanged(1536, 2048);
    EXPECT_EQ(spoken("Download"), "1.5 KB/s");
    EXPECT_EQ(spoken("Upload"), "2.0 KB/s");
    // A connection that ends takes its figures with it.
    screen->setConnectionUIState(DeviceListScreen::Idle, QString());
    EXPECT_EQ(spoken("Download"), "-");
    EXPECT_EQ(spoken("Upload"), "-");
}

// The card's way to its full page asks the shell for the details of the card's own server.
TEST_F(DeviceListScreenTest, TheCardsDetailsButtonAsksForItsServersFullPage) {
    const Server home = connectable("Home-PC");
    auto& card = cardShowing(*screen, home);
    card.setConnectionMethod(2);
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    QSignalSpy details(screen.get(), &DeviceListScreen::showConnectionDetails);
    QPushButton* open = nullptr;
    // Only a visible button will do, since the click has to land on one that a person could press.
    for (auto* each : card.findChildren<QPushButton*>())
        if (each->accessibleName() == "Connection details" && each->isVisible()) open = each;
    ASSERT_NE(open, nullptr);
    QTest::mouseClick(open, Qt::LeftButton, {}, open->rect().center());
    // The request is sent within the click, so it is counted without waiting.
    ASSERT_EQ(details.count(), 1);
    EXPECT_EQ(idOf(details.at(0).at(0).value<Server>()), idOf(home));
}

// The card's header spans the sheet at whatever width the screen had and however it came back to it: its name
// centred and whole where the header has room for it, its way to the full page at the right edge.
TEST_F(DeviceListScreenTest, TheCardsHeaderSpansTheSheetAtEveryWidthTheScreenComesBackTo) {
    const Server home = connectable("Living room desktop PC Ab");
    auto& card = cardShowing(*screen, home);
    card.setStatus(ServerDetailsScreen::Connected, "Direct");
    screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
    QPushButton* open = nullptr;
    for (auto* each : card.findChildren<QPushButton*>())
        if (each->accessibleName() == "Connection details") open = each;
    QLabel* name = nullptr;
    for (auto* each : card.findChildren<QLabel*>())
        if (each->accessibleName() == "Server name") name = each;
    ASSERT_NE(open, nullptr);
    ASSERT_NE(name, nullptr);
    const QSize least = screen->minimumSize();
    const struct {
        const char* how;
        std::function<void()> comeBack;
    } ways[] = {
        {"made wide, then narrow",
         [&] {
             screen->resize(least.width() + 300, least.height() + 200);
             QTest::qWait(50);
             // The pause before this lets the wide layout really take place. Without it the two
             // changes could merge into one and the way back would not be tried.
             screen->resize(least);
         }},
        // As when the window shows another page and the connection's state is told meanwhile.
        {"hidden while the state is told",
         [&] {
             screen->resize(least);
             QTest::qWait(50);
             screen->hide();
             // Told while hidden, so the card is updated when its widgets are not on the screen,
             // and its header must still fit once it is shown again.
             screen->setConnectionUIState(DeviceListScreen::Connected, idOf(home));
             screen->show();
         }},
    };
    for (const auto& each : ways) {
        SCOPED_TRACE(each.how);
        // Both ways start from the same size, so the second does not begin at the least size that
        // the first one left.
        screen->resize(460, 720);
        QTest::qWait(50);
        each.comeBack();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        QWidget* viewport = card.parentWidget();
        // The button has to end where the card's right margin begins. Its point at x = width lies
        // one past its last pixel, which matches the way the viewport's width is counted.
        const int right = viewport->width() - card.layout()->contentsMargins().right();
        EXPECT_TRUE(QTest::qWaitFor([&] { return open->mapTo(viewport, QPoint(open->width(), 0)).x() == right; }, 2000))
            << "the chevron ends at x " << open->mapTo(viewport, QPoint(open->width(), 0)).x() << " of " << right;
        // One pixel is allowed, because halving an odd width rounds.
        EXPECT_NEAR(name->mapTo(viewport, name->rect().center()).x(), viewport->width() / 2, 1);
        const int nameNeeds = name->fontMetrics().horizontalAdvance(home.name);
        // The name is centred, so the button's width is counted on both sides of it. If the full
        // name did not fit even then, a shortened name would be right and the next check would say
        // nothing.
        ASSERT_LT(nameNeeds + 2 * open->width(), viewport->width()) << "the header has room for the whole name";
        // Enough room for the full text means that the label has no need to shorten it.
        EXPECT_GE(name->contentsRect().width(), nameNeeds)
            << "the name shows as \"" << name->fontMetrics().elidedText(home.name, Qt::ElideMiddle, name->width()).toStdString()
            << "\" in a viewport " << viewport->width() << " wide";
    }
}

// As on the server's overview: the badge a sign-in replaces takes its accessible object along.
TEST_F(DeviceListScreenTest, AReplacedLinkBadgeTakesItsAccessibleObjectAlong) {
    screen->setWebSocketManager(nullptr);
    // The id is kept rather than the interface, because the interface goes with the badge. An id
    // can still be asked about afterwards and then gives null.
    const QAccessible::Id badge = QAccessible::uniqueId(QAccessible::queryAccessibleInterface(screen->statusBadge()));
    screen->setWebSocketManager(nullptr);
    // A widget given to deleteLater() is not deleted by ordinary event processing in a test body,
    // so its deferred deletion is sent here by hand. Without this the old badge could still be
    // alive when its id is looked up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(QAccessible::accessibleInterface(badge), nullptr);
}
