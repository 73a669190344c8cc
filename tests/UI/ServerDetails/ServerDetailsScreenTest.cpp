// The server details screen alone, offscreen: what each connection state shows in both presentations, the
// method in the title, the addresses of the current connection only, the figures and their reset.
#include <gmock/gmock.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Widgets/CopyButton.h"
#include "UI/Widgets/LatencySparkline.h"
#include "UI/Widgets/ThroughputSparkline.h"
#include "support/QStringPrinting.h"
#include "support/TestSettingsFolder.h"

namespace {

// Drives the screen through its public setters and reads the outcome from its controls, which are
// mostly found by accessible name, so a renamed control fails here too. A search that finds
// nothing records a failure and returns null. The state set by setStatus or setConnectionMethod
// decides which figures, addresses and buttons count, so the tests set the state first and the
// figures after it, or turn the order round to show that early values are dropped. The fixture
// gives each test its own settings folder and a screen that already has a server.
template <typename Widget>
Widget* named(const QWidget& screen, const QString& name) {
    for (Widget* each : screen.findChildren<Widget*>())
        if (each->accessibleName() == name) return each;
    ADD_FAILURE() << "no control named " << name.toStdString();
    return nullptr;
}

QLabel* label(const QWidget& screen, const QString& name) { return named<QLabel>(screen, name); }
QPushButton* button(const QWidget& screen, const QString& name) { return named<QPushButton>(screen, name); }
// Asks whether the widget would show once its window does, so the tests never have to open a
// window. A hidden parent makes it false, and so does null.
bool shown(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }
// Action buttons keep their own state inside the card's hidden container.
bool set(const QWidget* widget) { return widget && !widget->isHidden(); }
// The search goes by name among plain widgets and the cast then checks the kind, so a widget of
// another class under that name gives null.
LatencySparkline* latencyLine(const QWidget& screen) {
    return dynamic_cast<LatencySparkline*>(named<QWidget>(screen, "Latency history"));
}
ThroughputSparkline* throughputLine(const QWidget& screen) {
    return dynamic_cast<ThroughputSparkline*>(named<QWidget>(screen, "Throughput history"));
}
QString title(const ServerDetailsScreen& screen) { return label(screen, "Server name")->text(); }

// An empty location stands for a server whose place is not known.
Server homeServer(const QString& location = "Lisbon, PT") {
    Server server;
    server.name = "Home-PC";
    server.location = location;
    return server;
}

// The members are built before SetUp runs, so the server is set only after the settings folder has
// been switched, and the debug switches are then read from the private store. TearDown puts the
// old settings back while the temporary folder still exists, as members are destroyed after it.
class ServerDetailsScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The debug switches live in the program's settings store: a private one per test.
        ASSERT_TRUE(settingsRoot.isValid());
        previousSettings = TestSettingsFolder::use(settingsRoot.path());
        screen.setServer(homeServer());
    }
    void TearDown() override { TestSettingsFolder::restore(previousSettings); }

    QTemporaryDir settingsRoot;
    QString previousSettings;
    ServerDetailsScreen screen;
};

// Sizes change unit only when 1024 is reached, before rounding: 1048575 / 1024 is 1023.999, which
// prints as "1024.0 KB" and not as 1.0 MB. GB is the largest unit, so 5497558138880 bytes read as
// 5120.0 GB. Rates show one decimal below 100 and none from 100 up, so 102400 gives "100 KB/s";
// zero and negative rates both read "0 B/s".
TEST(ServerDetailsFormatTest, BytesAndRates) {
    const struct {
        quint64 bytes;
        const char* text;
    } bytes[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KB"},
                 {1048575, "1024.0 KB"},
                 {1048576, "1.0 MB"},
                 {1073741824, "1.0 GB"},
                 {5497558138880, "5120.0 GB"}};
    for (const auto& each : bytes) EXPECT_EQ(ServerDetailsScreen::formatBytes(each.bytes), each.text) << each.bytes;
    const struct {
        double rate;
        const char* text;
    } rates[] = {{0, "0 B/s"},
                 {-3, "0 B/s"},
                 {51.2, "51.2 B/s"},
                 {99.94, "99.9 B/s"},
                 {512, "512 B/s"},
                 {1024, "1.0 KB/s"},
                 {102400, "100 KB/s"},
                 {1048576000, "1000 MB/s"},
                 {1099511627776.0, "1024 GB/s"}};
    for (const auto& each : rates) EXPECT_EQ(ServerDetailsScreen::formatRate(each.rate), each.text) << each.rate;
}

TEST_F(ServerDetailsScreenTest, EachStateShowsItsControlsInBothPresentations) {
    const struct {
        ServerDetailsScreen::ConnectionState state;
        bool embedded;
        // The embedded card differs from the page in the status and section it hides while
        // connecting and in the rates it leaves out when connected. The action buttons follow the
        // state alone.
        bool status, rates, disconnect, retryAndDismiss, cancel, report, tiles, section;
    } cases[] = {
        {ServerDetailsScreen::Connecting, false, true, false, false, false, true, false, false, true},
        {ServerDetailsScreen::Connected, false, true, true, true, false, false, false, true, true},
        {ServerDetailsScreen::Failed, false, true, false, false, true, false, true, false, true},
        {ServerDetailsScreen::Connecting, true, false, false, false, false, true, false, false, false},
        {ServerDetailsScreen::Connected, true, true, false, true, false, false, false, true, true},
        {ServerDetailsScreen::Failed, true, true, false, false, true, false, true, false, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << each.state << (each.embedded ? " embedded" : " stand-alone"));
        // A new view for each case keeps a control left over from an earlier state from passing
        // the check.
        ServerDetailsScreen view;
        view.setEmbedded(each.embedded);
        view.setStatus(each.state, "text");
        EXPECT_EQ(shown(label(view, "Connection status")), each.status);
        // The caption and figure are hidden together through their container, so the container is
        // what is checked.
        EXPECT_EQ(shown(label(view, "Download")->parentWidget()), each.rates);
        // In the card the container of these buttons is hidden, so shown would be false for all of
        // them. Checking the button's own flag still proves that the state has set it.
        EXPECT_EQ(set(button(view, "Disconnect")), each.disconnect);
        EXPECT_EQ(set(button(view, "Retry")), each.retryAndDismiss);
        EXPECT_EQ(set(button(view, "Dismiss")), each.retryAndDismiss);
        EXPECT_EQ(set(button(view, "Cancel")), each.cancel);
        EXPECT_EQ(shown(button(view, "Report this issue")), each.report);
        EXPECT_EQ(shown(label(view, "Latency")), each.tiles);
        EXPECT_EQ(shown(latencyLine(view)), each.tiles);
        EXPECT_EQ(shown(view.findChild<QWidget*>("connectionSection")), each.section);
        EXPECT_EQ(shown(view.findChild<QWidget*>("actionButtonContainer")), !each.embedded);
        EXPECT_EQ(shown(button(view, "Back")), !each.embedded);
        EXPECT_EQ(shown(button(view, "Connection details")), each.embedded);
    }
}

// Setting a method also makes the connection stand and announces it once, with the text as the
// signal's second argument. Only 4 marks the title. Because 0 and 7 come after 4, they also show
// that the mark is taken away again, and that a number without a method name gives a plain
// "Connected".
TEST_F(ServerDetailsScreenTest, TitleAndStatusNameTheMethod) {
    const struct {
        int phase;
        const char* status;
        const char* title;
    } cases[] = {
        {1, "Connected via Local Network", "Home-PC"},
        {2, "Connected via Direct Connection", "Home-PC"},
        {3, "Connected via NAT Traversal", "Home-PC"},
        {4, "Connected via Relay", "Home-PC (relay)"},
        {0, "Connected", "Home-PC"},
        {7, "Connected", "Home-PC"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.phase);
        // Made anew in each round, so the count covers this one call.
        QSignalSpy status(&screen, &ServerDetailsScreen::statusChanged);
        screen.setConnectionMethod(each.phase);
        EXPECT_EQ(screen.connectionState(), ServerDetailsScreen::Connected);
        EXPECT_EQ(label(screen, "Connection status")->text(), each.status);
        EXPECT_EQ(title(screen), each.title);
        ASSERT_EQ(status.count(), 1);
        EXPECT_EQ(status.first().at(1).toString(), each.status);
    }
    // The relay mark belongs to the standing connection, so a failure must remove it from the
    // title.
    screen.setConnectionMethod(4);
    screen.setStatus(ServerDetailsScreen::Failed, "Server unreachable");
    EXPECT_EQ(title(screen), "Home-PC");
    EXPECT_EQ(label(screen, "Connection summary")->text(), "Connection failed");
}

TEST_F(ServerDetailsScreenTest, SubtitleFollowsStateAndPresentation) {
    ServerDetailsScreen view;
    EXPECT_EQ(title(view), "Server");
    // An empty message gets a general text in its place, while any other message is shown as it
    // is.
    view.setStatus(ServerDetailsScreen::Connecting, "");
    EXPECT_EQ(label(view, "Connection summary")->text(), "Connecting through \u2026");
    view.setStatus(ServerDetailsScreen::Connecting, "Trying NAT traversal...");
    EXPECT_EQ(label(view, "Connection summary")->text(), "Trying NAT traversal...");
    view.setServer(homeServer(""));
    view.setConnectionMethod(2);
    EXPECT_EQ(label(view, "Connection summary")->text(), "Location unknown");
    view.setEmbedded(true);
    EXPECT_FALSE(shown(label(view, "Connection summary")));
    // Taken while the summary is hidden, as the base for the height check below.
    const int withoutLocation = view.embeddedHeight();
    view.setServer(homeServer());
    EXPECT_EQ(label(view, "Connection summary")->text(), "Lisbon, PT");
    EXPECT_EQ(view.embeddedHeight(),
              withoutLocation - 10 + label(view, "Connection summary")->sizeHint().height() + 14);
    // The preferred size stays the same in the card, whose real height comes from embeddedHeight.
    EXPECT_EQ(view.sizeHint(), QSize(360, 520));
}

TEST_F(ServerDetailsScreenTest, AddressesCountOnlyForTheStandingConnection) {
    screen.setStatus(ServerDetailsScreen::Connecting, "Connecting...");
    screen.setTunnelAddresses("100.73.12.5", "100.73.200.7");
    screen.setConnectionAddress("203.0.113.9:51820");
    // Addresses given during the attempt are dropped, not kept back until it succeeds. A host must
    // therefore send them after the connection stands, as the next step does.
    screen.setConnectionMethod(2);
    EXPECT_TRUE(label(screen, "Tunnel IP")->text().isEmpty()) << "addresses of an attempt still under way";
    EXPECT_FALSE(shown(label(screen, "Tunnel IP")->parentWidget()));

    screen.setTunnelAddresses("100.73.12.5", "100.73.200.7");
    screen.setConnectionAddress("203.0.113.9:51820");
    EXPECT_EQ(label(screen, "Tunnel IP")->text(), "100.73.12.5");
    EXPECT_EQ(label(screen, "Server IP")->text(), "100.73.200.7");
    EXPECT_TRUE(shown(label(screen, "Server IP")->parentWidget()));
    named<CopyButton>(screen, "Copy Server IP")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "100.73.200.7");

    screen.setStatus(ServerDetailsScreen::Failed, "lost");
    EXPECT_TRUE(label(screen, "Connection Address")->text().isEmpty());
    // Once the connection has failed, late addresses are ignored as well, so the row stays empty.
    screen.setTunnelAddresses("100.73.12.5", "100.73.200.7");
    EXPECT_TRUE(label(screen, "Tunnel IP")->text().isEmpty());
}

// First fills every figure of a standing connection, then leaves it and checks that each one is
// back at its empty value. The first half matters: without it, the later checks would also pass on
// a screen that had never shown anything.
TEST_F(ServerDetailsScreenTest, LeavingTheConnectionResetsItsFiguresBeforeTellingTheHost) {
    screen.setConnectionMethod(1);
    screen.setConnectionDuration("01:02:05");
    screen.setLatency(23);
    screen.setTransferTotals(1536, 1048576);
    screen.setTransferRates(2048, 0);
    screen.setLastActive("5 seconds ago");
    const QDateTime start = QDateTime::currentDateTime();
    // The samples hold running totals, so two of them a second apart make one rate, and the
    // throughput line has one point.
    screen.setStatsHistory({{start, 0, 0}, {start.addSecs(1), 4096, 1024}});
    EXPECT_EQ(label(screen, "Connection Duration")->text(), "01:02:05");
    EXPECT_EQ(label(screen, "Latency")->text(), "23 ms");
    EXPECT_EQ(label(screen, "Data Received")->text(), "1.5 KB");
    EXPECT_EQ(label(screen, "Data Sent")->text(), "1.0 MB");
    EXPECT_EQ(label(screen, "Download")->text(), "2.0 KB/s");
    EXPECT_EQ(label(screen, "Upload")->text(), "0 B/s");
    EXPECT_EQ(latencyLine(screen)->currentSeries().at(0).values.size(), 1u);
    EXPECT_EQ(throughputLine(screen)->currentSeries().at(0).values.size(), 1u);

    // Both signals write to one list, which shows their order. A host that reads the screen when
    // statusChanged arrives must already find the old figures gone, so "latency 0" has to come
    // first.
    QStringList order;
    QObject::connect(&screen, &ServerDetailsScreen::latencyChanged,
                     [&](int ms) { order << QString("latency %1").arg(ms); });
    QObject::connect(&screen, &ServerDetailsScreen::statusChanged, [&] { order << "status"; });
    screen.setStatus(ServerDetailsScreen::Connecting, "Connecting...");
    EXPECT_EQ(order, QStringList({"latency 0", "status"}));
    EXPECT_EQ(label(screen, "Connection Duration")->text(), "00:00:00");
    EXPECT_EQ(label(screen, "Latency")->text(), "-");
    EXPECT_EQ(label(screen, "Data Received")->text(), "0 B");
    // Totals go back to zero but a rate goes to "-", because without a connection there is nothing
    // to measure.
    EXPECT_EQ(label(screen, "Download")->text(), "-");
    EXPECT_EQ(label(screen, "Last Active")->text(), "Never");
    EXPECT_TRUE(latencyLine(screen)->currentSeries().at(0).values.empty());
    EXPECT_TRUE(throughputLine(screen)->currentSeries().at(0).values.empty());

    // A latency outside a standing connection reads "-" and reaches no sparkline.
    QSignalSpy latency(&screen, &ServerDetailsScreen::latencyChanged);
    screen.setLatency(-5);
    EXPECT_EQ(label(screen, "Latency")->text(), "-");
    // The signal still carries the value as it was given, although the label shows only "-".
    EXPECT_EQ(latency.takeFirst().at(0).toInt(), -5);
    screen.setConnectionMethod(1);
    // A refresh after connecting again must not bring the earlier -5 into the latency line.
    screen.setStatsHistory({});
    EXPECT_TRUE(latencyLine(screen)->currentSeries().at(0).values.empty());
}

// A label named after its caption would hide its figure from a screen reader: the figure is its description.
TEST_F(ServerDetailsScreenTest, AScreenReaderReadsEachFigureBesideItsCaption) {
    screen.setConnectionMethod(4);
    screen.setLatency(23);
    screen.setTransferTotals(1536, 0);
    screen.setTransferRates(2048, 0);
    screen.setTunnelAddresses("100.73.12.5", "100.73.200.7");
    const QDateTime start = QDateTime::currentDateTime();
    // The throughput line works out its own rates from the history: 4096 bytes in one second is
    // 4.0 KB/s. It therefore differs from the Download label, which repeats the 2048 passed to
    // setTransferRates.
    screen.setStatsHistory({{start, 0, 0}, {start.addSecs(1), 4096, 1024}});
    const struct {
        const char* name;
        const char* read;
    } figures[] = {{"Server name", "Home-PC (relay)"},
                   {"Connection status", "Connected via Relay"},
                   {"Latency", "23 ms"},
                   {"Data Received", "1.5 KB"},
                   {"Download", "2.0 KB/s"},
                   {"Tunnel IP", "100.73.12.5"},
                   {"Server IP", "100.73.200.7"}};
    for (const auto& figure : figures)
        EXPECT_EQ(label(screen, figure.name)->accessibleDescription(), figure.read) << figure.name;
    EXPECT_EQ(throughputLine(screen)->accessibleDescription(), QString("Download 4.0 KB/s, Upload 1.0 KB/s"));

    // Descriptions must be cleared along with the figures, or a screen reader would go on reading
    // addresses and rates of a lost connection.
    screen.setStatus(ServerDetailsScreen::Failed, "The server did not answer");
    EXPECT_EQ(label(screen, "Connection status")->accessibleDescription(), "The server did not answer");
    EXPECT_EQ(label(screen, "Tunnel IP")->accessibleDescription(), "");
    EXPECT_EQ(throughputLine(screen)->accessibleDescription(), "");
}

TEST_F(ServerDetailsScreenTest, ReportControlsShowWhetherTheFailureWasReported) {
    screen.setStatus(ServerDetailsScreen::Connecting, "Connecting...");
    // Sent outside a failure, this must leave no mark on the failure that follows.
    screen.setIssueReportSent(true);
    screen.setStatus(ServerDetailsScreen::Failed, "Server unreachable");
    EXPECT_TRUE(shown(button(screen, "Report this issue")));
    // This label is found by its text, and if no label has that text the answer is false.
    auto reportSent = [&] {
        for (QLabel* each : screen.findChildren<QLabel*>())
            if (each->text() == "Report sent automatically") return shown(each);
        return false;
    };
    EXPECT_FALSE(reportSent());
    screen.setIssueReportSent(true);
    EXPECT_FALSE(shown(button(screen, "Report this issue")));
    EXPECT_TRUE(reportSent());
    // Leaving the failed state takes the note away, and the next failure offers the report button
    // again.
    screen.setStatus(ServerDetailsScreen::Connecting, "Retrying...");
    EXPECT_FALSE(reportSent());
    screen.setStatus(ServerDetailsScreen::Failed, "Server unreachable");
    EXPECT_FALSE(reportSent()) << "a new failure starts unreported";
    EXPECT_TRUE(shown(button(screen, "Report this issue")));

    QSignalSpy report(&screen, &ServerDetailsScreen::reportIssueRequested);
    QSignalSpy retry(&screen, &ServerDetailsScreen::retryConnectionRequested);
    // The buttons only ask: each click emits one request, and the host is left to act on it.
    button(screen, "Report this issue")->click();
    button(screen, "Retry")->click();
    EXPECT_EQ(report.count(), 1);
    EXPECT_EQ(retry.count(), 1);
}

// The page opened from the card shows the card's connection, although it was told only what every view is told.
TEST_F(ServerDetailsScreenTest, ThePageOpenedFromTheCardShowsTheCardsConnection) {
    ServerDetailsScreen card;
    // The card only emits a request for the full page. The test then builds the page itself, as a
    // host would.
    card.setEmbedded(true);
    QSignalSpy opened(&card, &ServerDetailsScreen::fullPageRequested);
    button(card, "Connection details")->click();
    EXPECT_EQ(opened.count(), 1);

    const auto reportSent = [](const ServerDetailsScreen& view) {
        for (QLabel* each : view.findChildren<QLabel*>())
            if (each->text() == "Report sent automatically") return shown(each);
        return false;
    };
    const struct {
        const char* what;
        bool failed;
        const char* status;
        const char* title;
        const char* latency;
    } cases[] = {
        {"by the relay", false, "Connected via Relay", "Home-PC (relay)", "42 ms"},
        {"failed and reported", true, "Failed: no answer", "Home-PC", "-"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        card.setServer(homeServer());
        // The card is used for both cases, so each one starts by making its connection stand
        // again.
        card.setConnectionMethod(4);
        card.setLatency(42);
        card.setConnectionDuration("00:01:05");
        if (each.failed) {
            card.setStatus(ServerDetailsScreen::Failed, "Failed: no answer");
            // Has to follow the failed status, because entering a new failure clears the reported
            // mark.
            card.setIssueReportSent(true);
        }
        // The page last heard of the connection while it was still being made, then its totals.
        ServerDetailsScreen page;
        page.setStatus(ServerDetailsScreen::Connecting, "Trying direct connection…");
        // The page is brought to a standing connection and given totals that the card never had.
        // The 1.5 KB found later can therefore only be the page's own, kept through the takeover.
        page.setConnectionMethod(4);
        page.setTransferTotals(1536, 0);
        // The page was never given a server or a latency, so its title and its 42 ms must come
        // from the card.
        page.takeUpConnectionOf(card);
        EXPECT_EQ(page.connectionState(), card.connectionState());
        EXPECT_EQ(label(page, "Connection status")->text(), each.status);
        EXPECT_EQ(title(page), each.title);
        EXPECT_EQ(label(page, "Latency")->text(), each.latency);
        EXPECT_EQ(reportSent(page), each.failed);
        // Hidden in both cases for different reasons: a standing connection has nothing to report,
        // and the failure has already been reported.
        EXPECT_FALSE(shown(button(page, "Report this issue")));
        if (!each.failed) {
            EXPECT_EQ(label(page, "Connection Duration")->text(), "00:01:05");
            EXPECT_EQ(label(page, "Data Received")->text(), "1.5 KB") << "taking up a standing connection resets it";
        }
    }
}

TEST_F(ServerDetailsScreenTest, DebugBannerNamesTheSwitchedOffMethodsAtTheNextServer) {
    // The parent is what gets hidden, and the label only holds the text, so the checks look at the
    // parent's own flag.
    auto banner = [&] { return screen.findChild<QLabel*>("debugTextLabel"); };
    EXPECT_TRUE(banner()->parentWidget()->isHidden());
    // A default QSettings opens the store chosen in SetUp, so these switches stay within this
    // test.
    QSettings().setValue("debug_skip_nat_traversal", true);
    QSettings().setValue("debug_skip_proxy_fallback", true);
    EXPECT_TRUE(banner()->parentWidget()->isHidden()) << "read again only with the next server";
    screen.setServer(homeServer());
    EXPECT_FALSE(banner()->parentWidget()->isHidden());
    // The two names are joined by a comma in one line, with the proxy switch shown as "Relay".
    EXPECT_EQ(banner()->text(), "DEBUG: NAT Traversal, Relay Disabled");
}

}  // namespace
