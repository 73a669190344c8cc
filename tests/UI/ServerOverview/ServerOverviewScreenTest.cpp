// The server overview's refresh: order and texts of the rows, the rate-only fast path, the card, selection, the
// paused and empty pages and the globe's scene.
#include <gmock/gmock.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <algorithm>

#include "Connection/RuntimeStatsManager.h"
#include "FakeServerTunnelView.h"
#include "Signalling/WebSocketManager.h"
#include "UI/ServerOverview/ClientDetailsScreen.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/ThemedTest.h"
#include "UI/Widgets/IconHelpers.h"
#include "UI/Widgets/ThroughputSparkline.h"
#include "UI/Widgets/WebSocketStatusWidget.h"
#include "support/ScriptedStatsSource.h"

// Feeds made-up statistics to the server overview and reads back its rows, summary card, pages and
// globe scene. onStatsUpdated is the usual way in: it decides whether rows are kept or rebuilt,
// updates the totals and sends the scene. Later tests put a RuntimeStatsManager on a scripted
// clock behind the screen to check the throughput trace second by second, and switch the shared
// theme to check colours. Rows may be replaced by a refresh, so helpers look them up by position
// in the list whenever they are needed.
Q_DECLARE_METATYPE(GlobeOwnLocation)
Q_DECLARE_METATYPE(GlobeClient)

namespace {

ConnectionStats device(const QString& id, const QString& name, bool connected,
                       ConnectionStats::ConnectionType type = ConnectionStats::Internet, double rate = 0) {
    ConnectionStats stats;
    stats.deviceId = id;
    stats.name = name;
    stats.isConnected = connected;
    stats.connectionType = type;
    stats.rxRate = rate;
    // Sending is half of receiving, so a device at 1536 adds 768 to the upload total.
    stats.txRate = rate / 2;
    return stats;
}

ServerStats statsOf(std::vector<ConnectionStats> devices) {
    ServerStats stats;
    // Totals are derived from the devices as the card expects them: the count takes in connected
    // devices, while the rates add up over the whole list.
    for (const auto& each : devices) {
        stats.connectedDevices += each.isConnected ? 1 : 0;
        stats.rxRate += each.rxRate;
        stats.txRate += each.txRate;
    }
    stats.devices = std::move(devices);
    return stats;
}

PeerInfo peerAt(const QString& id, const QString& location, double latitude, double longitude) {
    PeerInfo peer;
    peer.deviceId = id;
    peer.location = location;
    peer.latitude = latitude;
    peer.longitude = longitude;
    return peer;
}

class ServerOverviewScreenTest : public ThemedTest<ThemeManager::Light> {
protected:
    ServerOverviewScreenTest() {
        // QSignalSpy keeps a signal's arguments as QVariant, which needs the scene's types to be
        // known to the meta-object system.
        qRegisterMetaType<QList<GlobeClient>>();
        qRegisterMetaType<GlobeOwnLocation>();
    }
    void SetUp() override {
        view.name = "Home-PC";
        view.address = "10.8.0.1/24";
        screen.setOwnDeviceId("own-id");
        // Client b has coordinates but no place name, so it can stand on the globe while its row
        // names no place.
        screen.setPeers({peerAt("a", "Berlin", 52.5, 13.4), peerAt("b", QString(), 48.1, 11.6)});
        screen.setServerRunning(true);
        screen.resize(460, 700);
        screen.show();
        // The list widget stays the same through a test; it is the row widgets inside it that may
        // be replaced.
        list = screen.findChild<QListWidget*>("clientList");
    }

    struct Row {
        QString name, detail, rx;
    };
    std::vector<Row> rows() const {
        std::vector<Row> result;
        for (int i = 0; i < list->count(); ++i) {
            QWidget* row = list->itemWidget(list->item(i));
            auto* rx = row->findChild<QLabel*>("clientRxRate");
            result.push_back({row->findChild<QLabel*>("clientNameLabel")->text(),
                              row->findChild<QLabel*>("clientDetailLabel")->text(),
                              rx->isVisibleTo(row) ? rx->text() : "none"});
        }
        return result;
    }
    // Returns the widgets themselves, so that comparing two results tells kept rows from rebuilt
    // ones.
    QList<QWidget*> rowWidgets() const {
        QList<QWidget*> widgets;
        for (int i = 0; i < list->count(); ++i) widgets << list->itemWidget(list->item(i));
        return widgets;
    }
    QString labelText(const QString& accessibleName) const {
        for (QLabel* label : screen.findChildren<QLabel*>())
            if (label->accessibleName() == accessibleName) return label->text();
        return "<none>";
    }

    // Declared before the screen, which takes its address on construction and is destroyed first.
    FakeServerTunnelView view;
    ServerOverviewScreen screen{&view, nullptr, false};
    QListWidget* list = nullptr;
};

TEST_F(ServerOverviewScreenTest, OnlineFirstWithPlaceAndMethod) {
    ConnectionStats gone = device("c", "Old Tablet", false);
    gone.lastHandshake = QDateTime(QDate(2025, 3, 5), QTime(9, 0));
    ConnectionStats never = device("d", QString(), false);
    // A handshake at the epoch means the device was never seen, so its row says "Offline" with no
    // date; without a name it shows its id.
    never.lastHandshake = QDateTime::fromSecsSinceEpoch(0);
    // The list starts with an offline device and has another in the middle, so the expected order
    // cannot come from the input order.
    screen.onStatsUpdated(statsOf({gone, device("a", "Laptop", true, ConnectionStats::Internet, 1536), never,
                                   device("b", "Phone", true, ConnectionStats::Unknown),
                                   device("e", "Tablet", true, ConnectionStats::NatTraversal)}));
    const auto shown = rows();
    ASSERT_EQ(shown.size(), 5u);
    // Phone has neither a place name nor a known method and so has an empty detail. Tablet has no
    // peer entry, hence the method without a place or a separator.
    const struct {
        QString name, detail, rx;
    } expected[] = {{"Laptop", "Berlin  ·  Direct", "1.5 KB/s"},
                    {"Phone", "", "0.0 B/s"},
                    {"Tablet", "NAT Traversal", "0.0 B/s"},
                    {"Old Tablet", "Offline  ·  Last seen Mar 5, 2025", "none"},
                    {"d", "Offline", "none"}};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].name, expected[i].name) << i;
        EXPECT_EQ(shown[i].detail, expected[i].detail) << i;
        EXPECT_EQ(shown[i].rx, expected[i].rx) << i;
    }
    EXPECT_EQ(labelText("Connected device count"), "3");
    EXPECT_EQ(labelText("Total rates"), "↓ 1.5 KB/s   ↑ 768.0 B/s");
    EXPECT_EQ(labelText("Server name"), "Home-PC");
    EXPECT_EQ(labelText("Server address"), "10.8.0.1/24");
}

// A screen reader offered the list reads each row by its item, which the row's labels do not reach: the item names
// the device, its place and way, and the exact byte counts of a connected one.
TEST_F(ServerOverviewScreenTest, AScreenReaderReadsEachRowByItsDevice) {
    ConnectionStats laptop = device("a", "Laptop", true);
    // 1536 would read "1.5 KB" in a label, so this number shows that the reader gets exact bytes.
    laptop.rxBytes = 1536;
    laptop.txBytes = 42;
    screen.onStatsUpdated(statsOf({laptop, device("c", "Old Tablet", false)}));
    // A reader asks from the event loop, once the rows built anew are laid out.
    QCoreApplication::processEvents();
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(reader, nullptr);
    QStringList read;
    // Children with other roles are passed over, so that the list compared holds rows alone.
    for (int i = 0; i < reader->childCount(); ++i)
        if (reader->child(i)->role() == QAccessible::ListItem) read << reader->child(i)->text(QAccessible::Name);
    EXPECT_EQ(read,
              QStringList({"Laptop, Berlin  ·  Direct, received 1536 bytes, sent 42 bytes", "Old Tablet, Offline"}));
}

// A refresh in which only rates changed keeps the rows; any other change builds them anew, each showing everything
// of its device: name, place, rates and colour.
TEST_F(ServerOverviewScreenTest, RowsStayForNewRatesAndAreBuiltAnewForAnyOtherChange) {
    screen.onStatsUpdated(statsOf({device("a", "Laptop", true), device("b", "Phone", true)}));
    const QList<QWidget*> before = rowWidgets();
    // Names, states and methods are as before and just one rate moves, which is the case where
    // rows have to survive.
    screen.onStatsUpdated(statsOf({device("a", "Laptop", true, ConnectionStats::Internet, 2048),
                                   device("b", "Phone", true, ConnectionStats::Internet, 0)}));
    EXPECT_EQ(rowWidgets(), before);
    EXPECT_EQ(rows()[0].rx, "2.0 KB/s");
    EXPECT_EQ(rows()[1].rx, "0.0 B/s");

    // A client going offline moves last and loses its rates; the other takes the first row.
    screen.onStatsUpdated(
        statsOf({device("a", "Laptop", false), device("b", "Phone", true, ConnectionStats::Relay, 512)}));
    // The old pointers are merely compared, never followed, as the widgets behind them may be
    // gone.
    for (QWidget* row : rowWidgets()) EXPECT_FALSE(before.contains(row)) << "a row was kept";
    EXPECT_EQ(rows()[0].name, "Phone");
    EXPECT_EQ(rows()[0].detail, "Relay");
    EXPECT_EQ(rows()[0].rx, "512.0 B/s");
    EXPECT_EQ(rows()[1].name, "Laptop");
    EXPECT_EQ(rows()[1].rx, "none");
    EXPECT_EQ(rows()[1].detail, "Offline");
    // Looks the row up at each call, so it reads the widget that stands there now.
    const auto nameColour = [&](int row) {
        return list->itemWidget(list->item(row))
            ->findChild<QLabel*>("clientNameLabel")
            ->palette()
            .color(QPalette::WindowText);
    };
    EXPECT_EQ(nameColour(0), ThemeManager::instance()->textColor());
    EXPECT_EQ(nameColour(1), ThemeManager::instance()->secondaryTextColor());
    ThemeManager::instance()->setThemeMode(ThemeManager::Dark);
    // Runs pending events, so that style changes posted by the switch have arrived before colours
    // are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(nameColour(0), ThemeManager::instance()->textColor()) << "a theme switch recolours the rows";
    EXPECT_EQ(nameColour(1), ThemeManager::instance()->secondaryTextColor());
    // The theme manager is shared by the whole program, so the light theme is put back for the
    // steps that follow.
    ThemeManager::instance()->setThemeMode(ThemeManager::Light);
    QCoreApplication::processEvents();

    // Clicking a row built anew opens the device it shows now.
    QSignalSpy opened(&screen, &ServerOverviewScreen::showClientDetails);
    emit list->itemClicked(list->item(0));
    ASSERT_EQ(opened.count(), 1);
    // Phone moved to the first row above, so "a" here would mean the row still carried its former
    // device.
    EXPECT_EQ(opened.at(0).at(0).toString(), "b");

    // Fewer devices leave no stale rows behind.
    screen.onStatsUpdated(statsOf({device("b", "Phone", true)}));
    EXPECT_EQ(list->count(), 1);
}

TEST_F(ServerOverviewScreenTest, ARebuildKeepsTheScrollPosition) {
    std::vector<ConnectionStats> many;
    // Thirty rows are meant to overflow the page, since a scroll bar without range would clamp the
    // position set below.
    for (int i = 0; i < 30; ++i) many.push_back(device(QString("d%1").arg(i), QString("Device %1").arg(i), true));
    screen.onStatsUpdated(statsOf(many));
    // The scroll bar gets its range once the new rows are laid out; setting the value earlier
    // could clamp it.
    QTest::qWait(20);
    list->verticalScrollBar()->setValue(300);
    // A new name is more than a change of rate, so it forces the rebuild that could lose the
    // position.
    many[3].name = "Renamed";
    screen.onStatsUpdated(statsOf(many));
    QTest::qWait(20);
    EXPECT_EQ(list->verticalScrollBar()->value(), 300);
}

TEST_F(ServerOverviewScreenTest, SelectionSwitchesCardAndPage) {
    auto* stack = screen.findChild<QStackedWidget*>();
    QSignalSpy details(&screen, &ServerOverviewScreen::showClientDetails);
    const ServerStats stats = statsOf({device("a", "Laptop", true, ConnectionStats::Internet, 1024),
                                       device("b", "Phone", true, ConnectionStats::Internet, 4096)});
    screen.onStatsUpdated(stats);
    emit list->itemClicked(list->item(1));
    ASSERT_EQ(details.count(), 1);
    EXPECT_EQ(details[0][0].toString(), "b");
    EXPECT_EQ(stack->currentIndex(), 1);
    EXPECT_TRUE(list->itemWidget(list->item(1))->property("selected").toBool());
    // The card now shows Phone alone: 4096 bytes/s down and half of that up.
    EXPECT_EQ(labelText("Total rates"), "↓ 4.0 KB/s   ↑ 2.0 KB/s");

    emit list->itemClicked(list->item(1));
    EXPECT_EQ(details.count(), 1) << "the same client again changes nothing";

    emit screen.clientDetailsScreen()->backRequested();
    EXPECT_EQ(stack->currentIndex(), 0);
    EXPECT_FALSE(list->itemWidget(list->item(1))->property("selected").toBool());
    // With nothing selected the card is back to the sum: 1024 + 4096 = 5120 down and 2560 up.
    EXPECT_EQ(labelText("Total rates"), "↓ 5.0 KB/s   ↑ 2.5 KB/s");

    screen.setSelectedClient("a");
    // The selected client is missing from this refresh, and its row position goes to Phone.
    screen.onStatsUpdated(statsOf({device("b", "Phone", true)}));
    EXPECT_TRUE(screen.selectedClient().isEmpty()) << "a client that left is deselected";
    EXPECT_FALSE(list->itemWidget(list->item(0))->property("selected").toBool()) << "its row now shows another";
    EXPECT_EQ(stack->currentIndex(), 0);
    // The second signal came from selecting "a" above; dropping that selection sent none.
    EXPECT_EQ(details.count(), 2);
}

// A new screen told that its server is stopped says so before any statistics arrive.
TEST(ServerOverviewScreenFreshTest, PausedShowsAtOnce) {
    FakeServerTunnelView view;
    ServerOverviewScreen fresh{&view, nullptr, false};
    fresh.show();
    // No statistics have been sent, so the stopped state alone has to bring up the paused page.
    fresh.setServerRunning(false);
    EXPECT_TRUE(fresh.findChild<QWidget*>("pausedState")->isVisible());
    EXPECT_FALSE(fresh.findChild<QWidget*>("clientList")->isVisible());
}

// The rows stand on the card colour in either theme.
TEST_F(ServerOverviewScreenTest, ListStandsOnTheCardColour) {
    for (const auto mode : {ThemeManager::Dark, ThemeManager::Light}) {
        ThemeManager::instance()->setThemeMode(mode);
        QCoreApplication::processEvents();
        const QColor card = ThemeManager::instance()->cardColor();
        EXPECT_EQ(list->viewport()->palette().color(QPalette::Window), card);
        EXPECT_TRUE(list->viewport()->styleSheet().contains(card.name()));
        // Palette and style sheet say what should be drawn, the grabbed pixel what is drawn. No
        // statistics came in, so the bottom left corner is bare list with no row over it.
        EXPECT_EQ(list->viewport()->grab().toImage().pixelColor(2, list->viewport()->height() - 2), card);
    }
}

// A row takes the theme's card whether the overview was shown at the switch or hidden until after it.
TEST_F(ServerOverviewScreenTest, RowsTakeTheThemeShownOrHiddenAtTheSwitch) {
    screen.onStatsUpdated(statsOf({device("a", "Laptop", true)}));
    ASSERT_EQ(rowWidgets().size(), 1);
    // Held across the four switches, so the same widget has to be restyled; a row rebuilt on a
    // switch would leave this pointer dangling.
    QWidget* row = rowWidgets().first();
    for (const bool hidden : {false, true}) {
        for (const auto mode : {ThemeManager::Dark, ThemeManager::Light}) {
            SCOPED_TRACE(std::string(hidden ? "hidden" : "shown") +
                         (mode == ThemeManager::Dark ? ", dark" : ", light"));
            // Hidden before the switch and shown after it, so the page has to catch up with a
            // theme that changed while it was out of sight.
            if (hidden) screen.hide();
            ThemeManager::instance()->setThemeMode(mode);
            QCoreApplication::processEvents();
            screen.show();
            QCoreApplication::processEvents();
            EXPECT_EQ(row->grab().toImage().pixelColor(row->width() / 2, 3), ThemeManager::instance()->cardColor());
            // Each row carries the frame of the theme shown, its selected border included.
            EXPECT_TRUE(row->styleSheet().contains(mode == ThemeManager::Dark ? "#8cf7ff" : "#0f6a8c"))
                << row->styleSheet().toStdString();
        }
    }
}

TEST_F(ServerOverviewScreenTest, PausedAndEmptyPages) {
    auto* paused = screen.findChild<QWidget*>("pausedState");
    auto* empty = screen.findChild<QWidget*>("emptyState");
    screen.onStatsUpdated(statsOf({device("a", "Laptop", true)}));
    screen.setServerRunning(false);
    EXPECT_TRUE(paused->isVisible());
    EXPECT_FALSE(list->isVisible());
    screen.setServerRunning(true);
    // The server runs but reports no devices, which is the empty page and not the paused one.
    screen.onStatsUpdated(statsOf({}));
    EXPECT_TRUE(empty->isVisible());
    EXPECT_FALSE(paused->isVisible());
    EXPECT_EQ(list->count(), 0);
    // The view still has its name; the missing address is enough to turn the server's name into
    // "-".
    view.address.reset();
    screen.onStatsUpdated(statsOf({}));
    EXPECT_EQ(labelText("Server name"), "-");
}

TEST_F(ServerOverviewScreenTest, GlobeGetsClientsWithPlacesAndOnlyOwnLocation) {
    QSignalSpy scene(&screen, &ServerOverviewScreen::serverSceneChanged);
    // Device z has no peer entry and so no coordinates, which leaves two clients for the globe.
    // Phone is offline but still placed, as an inactive one.
    screen.onStatsUpdated(statsOf({device("a", "Laptop", true, ConnectionStats::Internet, 5000),
                                   device("b", "Phone", false), device("z", "No peer", true)}));
    ASSERT_FALSE(scene.isEmpty());
    // The signal carries our own location first and the clients second.
    auto clients = scene.last()[1].value<QList<GlobeClient>>();
    ASSERT_EQ(clients.size(), 2);
    EXPECT_EQ(clients[0].id, "a");
    EXPECT_TRUE(clients[0].active);
    EXPECT_EQ(clients[0].rxRate, 5000);
    EXPECT_FALSE(clients[1].active);

    screen.onOwnGeolocationUpdated("some-client", 40.7, -74.0);
    EXPECT_FALSE(scene.last()[0].value<GlobeOwnLocation>().valid) << "another device's place is not ours";
    // The point 0, 0 counts as no location, even for our own id.
    screen.onOwnGeolocationUpdated("own-id", 0, 0);
    EXPECT_FALSE(scene.last()[0].value<GlobeOwnLocation>().valid);
    screen.onOwnGeolocationUpdated("own-id", 50.1, 8.7);
    EXPECT_TRUE(scene.last()[0].value<GlobeOwnLocation>().valid);
    EXPECT_EQ(scene.last()[0].value<GlobeOwnLocation>().latitude, 50.1);
}

TEST_F(ServerOverviewScreenTest, ThroughputTraceSumsEachDevicesOwnRates) {
    const QDateTime now = QDateTime::currentDateTime();
    ConnectionStats a = device("a", "Laptop", true);
    // 1000 bytes within one second give a rate of 1000.
    a.history = {{now.addSecs(-2), 0, 0}, {now.addSecs(-1), 1000, 0}};
    ConnectionStats b = device("b", "Phone", true);
    // A single sample has no neighbour to subtract, so its 9000000 bytes must not show up as a
    // rate.
    b.history = {{now.addSecs(-1), 9000000, 0}};  // just arrived with a large counter
    screen.onStatsUpdated(statsOf({a, b}));
    auto* sparkline = static_cast<ThroughputSparkline*>(screen.findChild<QWidget*>("throughputSparkline"));
    ASSERT_TRUE(dynamic_cast<ThroughputSparkline*>(sparkline))
        << "the card shows the throughput sparkline with its legend and readout";
    ASSERT_EQ(sparkline->currentSeries().size(), 2);
    // Series 0 is the download and series 1 the upload, each with the one point the histories
    // allow.
    EXPECT_EQ(sparkline->currentSeries()[0].values, std::vector<double>{1000});
    EXPECT_EQ(sparkline->currentSeries()[1].values, std::vector<double>{0});
    EXPECT_EQ(sparkline->height(), Sparkline::kHeight);

    // The totals grow by the server's summed rates from then on, a point for each newer reading.
    a.history.push_back({now, 3000, 0});
    b.history.push_back({now, 9001000, 0});
    ServerStats next = statsOf({a, b});
    // Laptop received 2000 more bytes and Phone 1000, so 3000 is their sum. It is set by hand
    // because device() left their rates at 0.
    next.rxRate = 3000;
    screen.onStatsUpdated(next);
    EXPECT_EQ(sparkline->currentSeries()[0].values, (std::vector<double>{1000, 3000}));
}

// The trace is a time axis of one point a reading: a health change or the page shown again redraws the card but
// adds no point.
TEST_F(ServerOverviewScreenTest, ThroughputTraceGainsOnePointATickAndNoneOnOtherRefreshes) {
    ScriptedStatsSource source(2, QDateTime::currentDateTime().addSecs(-10));
    // The manager takes its time from the source, so seconds pass when the test says so and not by
    // the wall clock.
    RuntimeStatsManager manager(&source, nullptr, [&source] { return source.now(); });
    screen.setRuntimeStatsManager(&manager);
    auto* sparkline = static_cast<ThroughputSparkline*>(screen.findChild<QWidget*>("throughputSparkline"));
    // Before the first rate there may be no series at all, which counts as zero points.
    const auto points = [&] {
        return sparkline->currentSeries().isEmpty() ? 0 : sparkline->currentSeries()[0].values.size();
    };
    const auto tick = [&] {
        // Time moves first, so each reading carries a newer time than the last.
        source.advance(1);
        manager.updateStats();
    };
    for (int i = 0; i < 3; ++i) tick();
    const std::size_t built = points();
    // With no points yet, the later comparison would hold even if the trace never worked.
    ASSERT_GT(built, 0u);

    // A health check 20 s old: the next classification finds device-0 suspicious and sends the statistics again.
    QSignalSpy sent(&manager, &RuntimeStatsManager::statsUpdated);
    // Supplies device-0's address with a check time 20 s before the scripted now.
    manager.applyHealthCheckData(QStringLiteral(R"({"healthChecks":[{"sourceIP":"10.8.0.2","lastHealthCheck":%1}]})")
                                     .arg(source.now().toSecsSinceEpoch() - 20)
                                     .toStdString());
    manager.checkConnectionStates();
    // Makes sure that the statistics really were sent a second time; otherwise an unchanged trace
    // would prove nothing.
    ASSERT_EQ(sent.size(), 1);
    ASSERT_EQ(manager.getClientStats("device-0").healthState, ConnectionStats::Suspicious);
    // Three refreshes without a new reading follow: a state change, hiding the page and showing it
    // again.
    emit manager.connectionStateChanged("device-0", false);
    screen.hide();
    screen.show();
    EXPECT_EQ(points(), built);

    tick();
    EXPECT_EQ(points(), built + 1);
    // The manager is local to the test while the screen lives on in the fixture, so it is detached
    // before it goes.
    screen.setRuntimeStatsManager(nullptr);
}

// The card draws one point a second: the seconds the page was hidden, the server stopped or no statistics came
// keep their own points (no traffic while the server was stopped or nothing was measured), so one point never
// stands for the whole gap.
TEST_F(ServerOverviewScreenTest, ThroughputTraceKeepsASecondAPointThroughAGap) {
    // The scripted source's two devices bring 20000 and 40000 bytes/s, which the trace draws as
    // one sum.
    const double total = 20000.0 + 40000.0;
    // Each gap says how it starts and ends, whether readings go on during it, and the value its
    // five points should have. A hidden page keeps the measured 60000, while a stopped server
    // counts as 0 although readings go on.
    const struct {
        const char* name;
        std::function<void()> before;
        bool ticks;
        std::function<void()> after;
        double during;
    } gaps[] = {
        {"page hidden", [&] { screen.hide(); }, true, [&] { screen.show(); }, total},
        {"server stopped", [&] { screen.setServerRunning(false); }, true, [&] { screen.setServerRunning(true); }, 0},
        {"no statistics", [] {}, false, [] {}, 0},
    };
    for (const auto& gap : gaps) {
        SCOPED_TRACE(gap.name);
        // A source and manager of its own for each gap, so no trace carries over from the case
        // before.
        ScriptedStatsSource source(2, QDateTime::currentDateTime().addSecs(-60));
        RuntimeStatsManager manager(&source, nullptr, [&source] { return source.now(); });
        screen.setRuntimeStatsManager(&manager);
        auto* sparkline = static_cast<ThroughputSparkline*>(screen.findChild<QWidget*>("throughputSparkline"));
        const auto tick = [&] {
            source.advance(1);
            manager.updateStats();
        };
        for (int i = 0; i < 4; ++i) tick();
        const std::vector<double> built = sparkline->currentSeries()[0].values;
        ASSERT_FALSE(built.empty());
        EXPECT_EQ(built.back(), total);

        gap.before();
        // Five seconds pass either way; without ticks the clock moves on but the manager takes no
        // reading.
        for (int i = 0; i < 5; ++i) gap.ticks ? tick() : source.advance(1);
        gap.after();
        // The first reading after the gap, by which the missing seconds must have been filled in.
        tick();
        std::vector<double> expected = built;
        // One point for each second of the gap, then one for the reading after it; a trace that
        // skipped the gap would come out five points short.
        expected.insert(expected.end(), 5, gap.during);
        expected.push_back(total);
        EXPECT_EQ(sparkline->currentSeries()[0].values, expected);
        screen.setRuntimeStatsManager(nullptr);
    }
}

// The method line names an attempt the connection manager holds under the client's id; a change of it alone
// reaches the row.
TEST_F(ServerOverviewScreenTest, MethodLineFollowsTheAttemptHeldUnderTheClientsId) {
    using State = ConnectionState;
    using Phase = ConnectionPhase;
    // While connecting or failed, an empty message means no line at all; once connected it falls
    // back to "Connected". The phase picks the wording while connecting, with "Connecting" for the
    // idle phase, and an idle attempt shows nothing even with a message left over.
    const struct {
        State state;
        Phase phase;
        QString message, expected;
    } cases[] = {
        {State::Idle, Phase::Idle, "left over", ""},
        {State::Connecting, Phase::LocalNetwork, "", ""},
        {State::Connecting, Phase::LocalNetwork, "Looking", "🏠 Local Network: Looking"},
        {State::Connecting, Phase::DirectIP, "Trying", "🌐 Direct IP: Trying"},
        {State::Connecting, Phase::NATTraversal, "Punching", "🔄 NAT Traversal: Punching"},
        {State::Connecting, Phase::ProxyFallback, "Asking", "🛡️ Relay: Asking"},
        {State::Connecting, Phase::Idle, "Starting", "📶 Connecting: Starting"},
        {State::Connected, Phase::DirectIP, "", "✅ Connected"},
        {State::Connected, Phase::DirectIP, "Direct", "✅ Direct"},
        {State::Failed, Phase::DirectIP, "Timed out", "❌ Timed out"},
        {State::Failed, Phase::DirectIP, "", ""},
    };
    // The same statistics go in for each case, so a changed line can come from the attempt alone.
    const ServerStats stats = statsOf({device("a", "Laptop", true)});
    for (const auto& each : cases) {
        SCOPED_TRACE(each.expected.toStdString());
        view.attempts["a"] = {each.state, each.phase, each.message};
        screen.onStatsUpdated(stats);
        // Looked up after the refresh, since that may have replaced the row.
        auto* method = list->itemWidget(list->item(0))->findChild<QLabel*>("clientMethodLabel");
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(method->isVisibleTo(method->parentWidget()), !each.expected.isEmpty());
        // A hidden line's text does not matter, so it is compared only where one is expected.
        if (!each.expected.isEmpty()) {
            EXPECT_EQ(method->text(), each.expected);
        }
    }
}

// The rates' colours are the sparkline's series colours of the theme shown, also on rows kept across a switch.
TEST_F(ServerOverviewScreenTest, RateColoursFollowTheTheme) {
    screen.onStatsUpdated(statsOf({device("a", "Laptop", true, ConnectionStats::Internet, 1024)}));
    QWidget* row = list->itemWidget(list->item(0));
    const auto colour = [&](const char* name) {
        return row->findChild<QLabel*>(name)->palette().color(QPalette::WindowText);
    };
    // Dark comes first because the fixture starts in the light theme, which makes both steps real
    // switches.
    for (const bool dark : {true, false}) {
        ThemeManager::instance()->setThemeMode(dark ? ThemeManager::Dark : ThemeManager::Light);
        QCoreApplication::processEvents();
        // Were the row rebuilt on the switch, right colours would say nothing about restyling a
        // kept one.
        ASSERT_EQ(list->itemWidget(list->item(0)), row);
        EXPECT_EQ(colour("clientRxRate"), ThroughputSparkline::downloadColor(dark)) << dark;
        EXPECT_EQ(colour("clientTxRate"), ThroughputSparkline::uploadColor(dark)) << dark;
    }
}

// A row's device icon is drawn in the theme shown, also on rows kept across a switch: kept in the light theme's
// colours, its glyph stood on the dark card in nearly the card's own colour.
TEST_F(ServerOverviewScreenTest, DeviceIconsFollowTheTheme) {
    screen.onStatsUpdated(statsOf({device("a", "Laptop", true), device("b", "Phone", false)}));
    const auto icon = [&](int row) {
        return list->itemWidget(list->item(row))->findChild<QLabel*>("clientDeviceIcon")->pixmap().toImage();
    };
    for (const auto mode : {ThemeManager::Dark, ThemeManager::Light}) {
        SCOPED_TRACE(mode == ThemeManager::Dark ? "dark theme" : "light theme");
        ThemeManager::instance()->setThemeMode(mode);
        QCoreApplication::processEvents();
        // The icon to compare with is drawn on the spot, after the switch, and so in the theme now
        // shown; the flag chooses between online and offline.
        EXPECT_TRUE(icon(0) == deviceIconPixmap(true).toImage()) << "the online icon is not the theme's";
        EXPECT_TRUE(icon(1) == deviceIconPixmap(false).toImage()) << "the offline icon is not the theme's";
    }
}

// At namespace scope because a Qt message handler is a plain function pointer and cannot capture a
// local list.
QStringList tracedLines;
void traceInto(QtMsgType, const QMessageLogContext&, const QString& message) { tracedLines << message; }

TEST_F(ServerOverviewScreenTest, DebugSwitchTracesEachRowsLabelsOnARestyle) {
    screen.onStatsUpdated(statsOf({device("a", "Laptop", true)}));
    tracedLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(traceInto);
    // The first restyle runs without the switch and has to stay silent; its count is kept and
    // checked once the handler is restored.
    screen.applyTheme();
    const int quiet = int(tracedLines.size());
    qputenv("QUILLMERE_DEBUG_CLIENT_LABELS", "");
    screen.applyTheme();
    qunsetenv("QUILLMERE_DEBUG_CLIENT_LABELS");
    // Restored before the checks, since a failing ASSERT returns at once and would leave the
    // test's handler installed.
    qInstallMessageHandler(previous);
    EXPECT_EQ(quiet, 0);
    ASSERT_FALSE(tracedLines.isEmpty());
    EXPECT_TRUE(tracedLines.front().startsWith("[ClientItem] widget")) << tracedLines.front().toStdString();
    // The order of the lines after the first is left open; it is enough that one of them describes
    // the name label.
    EXPECT_TRUE(std::any_of(tracedLines.begin(), tracedLines.end(), [](const QString& line) {
        return line.startsWith("  QLabel text: \"Laptop\"") && line.contains("objectName: \"clientNameLabel\"");
    })) << tracedLines.join('\n').toStdString();
}

// A server whose link to the service dropped says so over its page, and its Log Out signs the user out.
TEST_F(ServerOverviewScreenTest, LinkBannerSitsOverThePageAndFollowsResizes) {
    WebSocketManager first{nullptr, nullptr};
    WebSocketManager link{nullptr, nullptr};
    screen.setWebSocketManager(&first);
    screen.setWebSocketManager(&link);
    // The replaced banner may go by deleteLater, which waits for the event loop; sending those
    // events now makes the count below exact.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(screen.findChildren<WebSocketStatusWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1)
        << "a second manager leaves one banner";
    // Fetched after the second manager was set, as the banner from before that is gone.
    WebSocketStatusWidget* banner = screen.linkStatusBanner();
    emit first.webSocketStatusChanged("Session Retry");
    EXPECT_FALSE(banner->isVisible()) << "the replaced manager no longer drives the banner";

    emit link.webSocketStatusChanged("Session Retry");
    QCoreApplication::processEvents();
    ASSERT_TRUE(banner->isVisible());
    screen.resize(460, 700);
    // The banner keeps 10 pixels free on either side: 460 - 20 = 440 here and 700 - 20 = 680 after
    // the resize.
    EXPECT_EQ(banner->geometry().topLeft(), QPoint(10, 8));
    EXPECT_EQ(banner->width(), 440);
    screen.resize(700, 700);
    EXPECT_EQ(banner->geometry().topLeft(), QPoint(10, 8));
    EXPECT_EQ(banner->width(), 680);

    QSignalSpy logout(&screen, &ServerOverviewScreen::logoutRequested);
    QPushButton* logOut = nullptr;
    for (QPushButton* button : banner->findChildren<QPushButton*>())
        if (button->text() == "Log Out") logOut = button;
    ASSERT_NE(logOut, nullptr);
    // A real click on the banner's button has to come out as the screen's own signal, once.
    logOut->click();
    EXPECT_EQ(logout.size(), 1);
}

// Each sign-in gives the screen a new banner. A screen reader keeps the accessible objects it was handed: the
// replaced banner's must go with it, or the reader is later handed an object whose widget is gone.
TEST_F(ServerOverviewScreenTest, AReplacedLinkBannerTakesItsAccessibleObjectAlong) {
    // Asks for the accessible object as a reader would and keeps its id, which can be looked up
    // later without touching a deleted object.
    const QAccessible::Id banner =
        QAccessible::uniqueId(QAccessible::queryAccessibleInterface(screen.linkStatusBanner()));
    WebSocketManager link{nullptr, nullptr};
    screen.setWebSocketManager(&link);
    // Carries out the old banner's pending deletion, without which its object could rightly still
    // be there.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Qt gives null for an id it no longer knows, so the old object left its registry together
    // with the widget.
    EXPECT_EQ(QAccessible::accessibleInterface(banner), nullptr);
}

}  // namespace
