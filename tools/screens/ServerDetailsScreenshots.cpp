/*
 * Builds the connection card and the stand-alone details page with fixed sample data in place of a
 * live connection. The table at the end holds factories, so no widget exists until a case is run.
 * Both card and page go through screenIn, which creates the screen, sets embedding and server and
 * then brings it into the wanted state, with feedFigures adding traffic for a connected one. The
 * widget a factory returns has no parent, so whoever runs the factory owns it.
 */
#include "ServerDetailsScreenshots.h"

#include <QVBoxLayout>
#include <cmath>

#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Theme/ThemeManager.h"

namespace {

// The loop in feedFigures includes both ends, so this gives 91 samples one second apart, from 90
// seconds ago up to now.
constexpr int kHistorySeconds = 90;

Server homeServer() {
    Server server;
    server.name = "Home-PC";
    server.location = "Lisbon, Portugal";
    return server;
}

// A connection that has carried a download burst and a steady upload for a minute and a half.
void feedFigures(ServerDetailsScreen* screen) {
    const QDateTime start = QDateTime::currentDateTime().addSecs(-kHistorySeconds);
    std::vector<ConnectionStats::RateSample> history;
    quint64 received = 0;
    quint64 sent = 0;
    for (int second = 0; second <= kHistorySeconds; ++second) {
        // A bell curve around second 55: 1 at the peak, about 0.37 twelve seconds to either side
        // and close to 0 at both ends of the history.
        const double burst = std::exp(-std::pow((second - 55) / 12.0, 2));
        // The history holds running totals, not rates. Each step stays positive, since the sine
        // takes at most 40000 from 180000, so the unsigned cast never meets a negative value. At
        // second 55 the step is about 2.76 million.
        received += static_cast<quint64>(180000 + 2600000 * burst + 40000 * std::sin(second / 3.0));
        sent += static_cast<quint64>(60000 + 15000 * std::cos(second / 5.0));
        history.push_back({start.addSecs(second), received, sent});
        // Swings between 18 and 30, with a jump of 30 at seconds 0, 17, 34, 51, 68 and 85; second
        // 0 gives 54.
        screen->setLatency(static_cast<int>(24 + 6 * std::sin(second / 7.0) + (second % 17 == 0 ? 30 : 0)));
        screen->setStatsHistory(history);
    }
    screen->setConnectionDuration("00:01:30");
    screen->setTransferTotals(received, sent);
    screen->setTransferRates(218000, 61500);
    screen->setLastActive("4 seconds ago");
    screen->setConnectionAddress("203.0.113.24:51820");
    screen->setTunnelAddresses("100.73.12.5", "100.73.200.7");
}

// The phase counts only for a connected screen and reported only for a failed one. Any state other
// than these two ends in the connecting branch.
ServerDetailsScreen* screenIn(int phase, ServerDetailsScreen::ConnectionState state, bool reported, bool embedded) {
    auto* screen = new ServerDetailsScreen();
    screen->setEmbedded(embedded);
    screen->setServer(homeServer());
    if (state == ServerDetailsScreen::Connected) {
        screen->setConnectionMethod(phase);
        feedFigures(screen);
    } else if (state == ServerDetailsScreen::Failed) {
        screen->setStatus(ServerDetailsScreen::Failed, "Could not reach Home-PC by any method.");
        screen->setIssueReportSent(reported);
    } else {
        screen->setStatus(ServerDetailsScreen::Connecting, "Trying NAT traversal...");
    }
    return screen;
}

// The card as the device list shows it: on the window's background, at the list's width.
QWidget* card(int phase, ServerDetailsScreen::ConnectionState state, bool reported = false) {
    auto* page = new QWidget();
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, ThemeManager::instance()->backgroundColor());
    page->setPalette(palette);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    ServerDetailsScreen* screen = screenIn(phase, state, reported, true);
    screen->setParent(page);
    // The device list sizes its card itself; only the header while a connection is being made.
    screen->setMinimumSize(0, 0);
    // Only the connecting card gets a fixed height. In the other states the layout offers the
    // screen what the page leaves inside its margins, 360 by 608 when connected.
    if (state == ServerDetailsScreen::Connecting) screen->setFixedHeight(screen->embeddedHeight() + 8);
    layout->addWidget(screen);
    const int height = state == ServerDetailsScreen::Connected ? 640 : state == ServerDetailsScreen::Failed ? 280 : 120;
    page->resize(392, height);
    return page;
}

// Phase 3 is passed for every state, but only the connected page uses it.
QWidget* page(ServerDetailsScreen::ConnectionState state, bool reported = false) {
    ServerDetailsScreen* screen = screenIn(3, state, reported, false);
    screen->resize(380, state == ServerDetailsScreen::Connected ? 760 : 560);
    return screen;
}

}  // namespace

ScreenshotCases serverDetailsScreenshots() {
    using State = ServerDetailsScreen::ConnectionState;
    return {
        {"connection-card", "connecting", [] { return card(0, State::Connecting); }},
        {"connection-card", "connected-local-network", [] { return card(1, State::Connected); }, 800},
        {"connection-card", "connected-direct", [] { return card(2, State::Connected); }, 800},
        {"connection-card", "connected-nat-traversal", [] { return card(3, State::Connected); }, 800},
        {"connection-card", "connected-relay", [] { return card(4, State::Connected); }, 800},
        {"connection-card", "failed", [] { return card(0, State::Failed, false); }},
        {"connection-card", "failed-report-sent", [] { return card(0, State::Failed, true); }},
        {"server-details", "connecting", [] { return page(State::Connecting); }},
        {"server-details", "connected", [] { return page(State::Connected); }, 800},
        {"server-details", "failed", [] { return page(State::Failed); }},
        {"server-details", "failed-report-sent", [] { return page(State::Failed, true); }},
    };
}
