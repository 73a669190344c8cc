// The overview's once-a-second refresh: the throughput card, the server labels, the page area and the client rows.
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "Connection/RuntimeStatsManager.h"
#include "UI/ServerOverview/IServerTunnelView.h"
#include "UI/ServerOverview/ServerClientRow.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Widgets/ThroughputSparkline.h"
#include "Utils/Logger.h"

namespace {

constexpr int kRowHeight = 60;
const QString kSeparator = QStringLiteral("  ·  ");
// A control character is unlikely to occur in a name, so the fields stay apart in the signature.
// Joined with nothing between them, "a" and "bc" would give the same text as "ab" and "c".
const QChar kSignatureSeparator(31);

}  // namespace

// Builds the row's second line. An online client gives its location, if known, and its kind of
// connection, such as "Berlin  ·  Direct"; an unlisted kind adds nothing, so the text can be
// empty. An offline client always gives at least "Offline".
QString ServerOverviewScreen::clientDetailText(const ConnectionStats& device) const {
    QStringList parts;
    if (device.isConnected) {
        const PeerInfo* peer = peerFor(device.deviceId);
        if (peer && !peer->location.isEmpty()) parts << peer->location;
        switch (device.connectionType) {
            case ConnectionStats::LocalNetwork:
                parts << tr("Local Network");
                break;
            case ConnectionStats::Internet:
                parts << tr("Direct");
                break;
            case ConnectionStats::Relay:
                parts << tr("Relay");
                break;
            case ConnectionStats::NatTraversal:
                parts << tr("NAT Traversal");
                break;
            default:
                break;
        }
    } else {
        parts << tr("Offline");
        const QDateTime& seen = device.lastHandshake;
        // An unset handshake time can arrive as the epoch, which falls in 1969 or 1970 depending
        // on the time zone. The year check rejects both, so no false date is shown.
        if (seen.isValid() && seen.toSecsSinceEpoch() != 0 && seen.date().year() > 1970)
            parts << tr("Last seen %1").arg(QLocale::c().toString(seen, QStringLiteral("MMM d, yyyy")));
    }
    return parts.join(kSeparator);
}

// Widgets inside list rows are not offered to assistive technology: the item itself reads the row, with the
// exact byte counts.
QString ServerOverviewScreen::rowAccessibleText(const ConnectionStats& device, const QString& detail) {
    QStringList parts{device.name.isEmpty() ? device.deviceId : device.name};
    if (!detail.isEmpty()) parts << detail;
    if (device.isConnected)
        parts << QStringLiteral("received %1 bytes, sent %2 bytes").arg(device.rxBytes).arg(device.txBytes);
    return parts.join(QStringLiteral(", "));
}

// In server mode the connection manager normally holds no attempt under a client's id, so the line is normally
// absent.
QString ServerOverviewScreen::connectionMethodText(const QString& deviceId) const {
    // Without a tunnel view there is no attempt to ask about, and the empty text hides the row's
    // method line.
    if (!tunnelView) return {};
    const IServerTunnelView::ConnectionProgress attempt = tunnelView->connectionProgress(deviceId);
    switch (attempt.state) {
        case ConnectionState::Connecting: {
            // An attempt in progress is shown only with a message, since the phase alone would
            // leave nothing after the colon.
            if (attempt.message.isEmpty()) return {};
            QString method;
            switch (attempt.phase) {
                case ConnectionPhase::LocalNetwork:
                    method = tr("🏠 Local Network");
                    break;
                case ConnectionPhase::DirectIP:
                    method = tr("🌐 Direct IP");
                    break;
                case ConnectionPhase::NATTraversal:
                    method = tr("🔄 NAT Traversal");
                    break;
                case ConnectionPhase::ProxyFallback:
                    method = tr("🛡️ Relay");
                    break;
                default:
                    method = tr("📶 Connecting");
                    break;
            }
            // Both values are filled in by one call, so a "%1" inside the message is not taken for
            // a placeholder.
            return QStringLiteral("%1: %2").arg(method, attempt.message);
        }
        case ConnectionState::Connected:
            return attempt.message.isEmpty() ? tr("✅ Connected") : tr("✅ %1").arg(attempt.message);
        case ConnectionState::Failed:
            return attempt.message.isEmpty() ? QString() : tr("❌ %1").arg(attempt.message);
        default:
            return {};
    }
}

// Holds what makes a row need rebuilding. Rates and byte counts are left out because they change
// with traffic and would force a rebuild at nearly every refresh; syncRows updates them
// separately. The selection is not part of it either, so selecting another client does not by
// itself rebuild the rows.
QString ServerOverviewScreen::rowSignature(const ConnectionStats& device, const QString& detail,
                                           const QString& method) {
    return QStringList{device.deviceId, device.name, device.isConnected ? "1" : "0", detail, method}.join(
        kSignatureSeparator);
}

// Adds the selected row's border to the theme's own row style. The selector matches the two
// dynamic properties that ServerClientRow sets on itself.
QString ServerOverviewScreen::rowStyleSheet() {
    ThemeManager* theme = ThemeManager::instance();
    return theme->listRowStyleSheet() +
           QStringLiteral(" QWidget[rowRole=\"listRow\"][selected=\"true\"] { border: 1px solid %1; }")
               .arg(theme->isDarkMode() ? "#8cf7ff" : "#0f6a8c");
}

void ServerOverviewScreen::updateServerLabels() {
    if (!tunnelView) return;
    const std::optional<QString> address = tunnelView->serverAddress();
    // No address means that no server tunnel is configured, so both labels show a dash rather than
    // a name without an address.
    if (!address) {
        serverNameLabel->setText(QStringLiteral("-"));
        serverAddressLabel->setText(QStringLiteral("-"));
        return;
    }
    const QString name = tunnelView->serverName();
    serverNameLabel->setText(name.isEmpty() ? tr("Server") : name);
    serverAddressLabel->setText(*address);
}

void ServerOverviewScreen::updateCard(const ConnectionStats* selected, const ServerStats& record) {
    cardTitleLabel->setText(!selected ? tr("Connected devices")
                                      : (selected->name.isEmpty() ? selected->deviceId : selected->name));
    connectedCountLabel->setVisible(!selected);
    // The count is written even while hidden, so it is current when the card goes back to the
    // totals.
    connectedCountLabel->setText(QString::number(record.connectedDevices));
    const double rx = selected ? selected->rxRate : record.rxRate;
    const double tx = selected ? selected->txRate : record.txRate;
    ratesLabel->setText(
        QStringLiteral("↓ %1   ↑ %2").arg(RuntimeStatsManager::formatRate(rx), RuntimeStatsManager::formatRate(tx)));
}

// Rows are kept and rewritten in place; a row whose signature is unchanged only gets its rates.
void ServerOverviewScreen::syncRows(const std::vector<const ConnectionStats*>& ordered, QStringList signatures,
                                    const QStringList& details, const QStringList& methods) {
    const int wanted = int(ordered.size());
    // Only the rates changed: the rows stay.
    if (signatures == rowSignatures && clientList->count() == wanted) {
        for (int i = 0; i < wanted; ++i) {
            QListWidgetItem* item = clientList->item(i);
            // The spoken text carries the byte counts, which the signature leaves out, so it has
            // to be renewed here too.
            item->setData(Qt::AccessibleTextRole, rowAccessibleText(*ordered[i], details[i]));
            // The cast holds because the loop below gives each item a ServerClientRow as its
            // widget.
            static_cast<ServerClientRow*>(clientList->itemWidget(item))
                ->setRates(ordered[i]->rxRate, ordered[i]->txRate);
        }
        return;
    }
    // When a server's rows come (or their number changes) is read from the log: the statistics' first reading
    // after the tunnel came up may take seconds.
    if (clientList->count() != wanted) {
        const auto connected = std::count_if(ordered.begin(), ordered.end(),
                                             [](const ConnectionStats* device) { return device->isConnected; });
        Logger::info(
            QStringLiteral("ServerOverviewScreen: Showing %1 client row(s), %2 connected").arg(wanted).arg(connected),
            QString(), 0);
    }
    QScrollBar* scrollBar = clientList->verticalScrollBar();
    // Read before the list is cleared, since clearing loses the position.
    const int scrolledTo = scrollBar ? scrollBar->value() : 0;
    // Painting is held back until the rows are complete, so the list does not flicker through an
    // empty state.
    clientList->setUpdatesEnabled(false);
    clientList->clear();
    const QString sheet = rowStyleSheet();
    for (int i = 0; i < wanted; ++i) {
        const ConnectionStats& device = *ordered[i];
        // Constructing the item with the list as parent appends it, so item i stands for
        // ordered[i], as the rates-only path above expects.
        auto* item = new QListWidgetItem(clientList);
        auto* row = new ServerClientRow();
        row->setStyleSheet(sheet);
        row->setClient(device.name.isEmpty() ? device.deviceId : device.name, details[i], methods[i],
                       device.isConnected);
        row->setSelected(device.deviceId == selectedClientId);
        // Has to follow setClient: a new row starts offline and would ignore the rates.
        row->setRates(device.rxRate, device.txRate);
        item->setSizeHint(QSize(0, kRowHeight));
        clientList->setItemWidget(item, row);
        // Stores the device id with the item, so a row can be traced to its client without relying
        // on its position.
        item->setData(Qt::UserRole, device.deviceId);
        item->setData(Qt::AccessibleTextRole, rowAccessibleText(device, details[i]));
    }
    rowSignatures = std::move(signatures);
    if (scrollBar) {
        const int target = std::min(scrollBar->maximum(), scrolledTo);
        // Restored from the event loop, when the new rows may have changed the scroll range, hence
        // the second clamp. With the screen as context, the call is dropped if the screen is
        // destroyed first.
        QTimer::singleShot(0, this,
                           [scrollBar, target] { scrollBar->setValue(std::min(scrollBar->maximum(), target)); });
    }
    clientList->setUpdatesEnabled(true);
}

// Brings the page in line with one statistics record. The selection is settled first, because the
// page, card and trace depend on it. Then one of three states is shown: paused, empty or the rows.
// The first two return early, so the rows and the drawn trace are refreshed only for a running
// server with devices.
void ServerOverviewScreen::refreshClientList(const ServerStats& record) {
    if (!isVisible()) return;
    const ConnectionStats* selected = nullptr;
    for (const ConnectionStats& device : record.devices)
        if (device.deviceId == selectedClientId) {
            selected = &device;
            break;
        }
    // A selected client that has left the record is forgotten, which takes the page back to the
    // list and the card to the totals.
    if (!selected) selectedClientId.clear();
    updateGlobe(record);
    contentStack->setCurrentWidget(selected ? static_cast<QWidget*>(detailsScrollArea) : listPage);
    updateCard(selected, record);
    updateServerLabels();
    if (!serverRunning) {
        // The rows are only hidden, not cleared, so they can be reused on resuming if their
        // signatures still match.
        clientList->hide();
        emptyState->hide();
        pausedState->show();
        return;
    }
    pausedState->hide();
    if (record.devices.empty()) {
        if (clientList->count() > 0) {
            Logger::info(QStringLiteral("ServerOverviewScreen: No client rows to show"), QString(), 0);
            clientList->clear();
        }
        // Cleared together with the rows, so that old signatures are not matched against an empty
        // list.
        rowSignatures.clear();
        clientList->hide();
        emptyState->show();
        return;
    }
    clientList->show();
    emptyState->hide();

    std::vector<const ConnectionStats*> ordered;
    for (const ConnectionStats& device : record.devices) ordered.push_back(&device);
    // Online clients come first, and each group keeps the record's order: A offline, B online, C
    // offline, D online becomes B, D, A, C. The pointers refer to the record's devices, so they
    // serve only within this call.
    std::stable_partition(ordered.begin(), ordered.end(), [](const ConnectionStats* d) { return d->isConnected; });
    QStringList signatures;
    QStringList details;
    QStringList methods;
    for (const ConnectionStats* device : ordered) {
        details << clientDetailText(*device);
        methods << connectionMethodText(device->deviceId);
        signatures << rowSignature(*device, details.back(), methods.back());
    }
    syncRows(ordered, std::move(signatures), details, methods);

    updateThroughputTrace(selected, ordered);
}

// The totals' trace is summed from the devices' histories once, then grows by the server's summed rates, which
// the statistics take from each device's own samples; a selected device's trace comes from its history alone.
// Counters are never added across devices, so a device that joins with a large counter makes no spike.
void ServerOverviewScreen::updateThroughputTrace(const ConnectionStats* selected,
                                                 const std::vector<const ConnectionStats*>& devices) {
    const QDateTime now = QDateTime::currentDateTime();
    if (selected) {
        // The selected device's trace overwrites the vector that held the totals, so the totals
        // must be rebuilt from the histories once the selection ends.
        totalsTraceValid = false;
        throughputTrace = RateSeries::summed({selected}, now, kThroughputWindowMs);
    } else if (!totalsTraceValid) {
        throughputTrace = RateSeries::summed(devices, now, kThroughputWindowMs);
        totalsTraceValid = true;
    }
    std::vector<double> download;
    std::vector<double> upload;
    for (const RatePoint& point : throughputTrace) {
        download.push_back(double(point.rxRate));
        upload.push_back(double(point.txRate));
    }
    throughputSparkline->setRates(std::move(download), std::move(upload),
                                  throughputTrace.empty() ? QDateTime() : throughputTrace.back().time);
}

// Every tick reaches the totals' trace, the page hidden or the server stopped (no traffic then): the card draws one
// point a tick, and a tick left out would make the next point stand for the whole gap. The tick's time is that of
// its samples; a record of samples already traced (a health change between two readings) adds no point.
void ServerOverviewScreen::traceTick(const ServerStats& record) {
    // Until the totals have been built, or while a device is selected, the vector does not hold
    // the totals, and a summed point must not be added to it.
    if (!totalsTraceValid) return;
    QDateTime time;
    // Takes the newest sample time among the devices; one whose history lags behind does not hold
    // the tick back.
    for (const ConnectionStats& device : record.devices)
        if (!device.history.empty() && (!time.isValid() || device.history.back().time > time))
            time = device.history.back().time;
    // With no samples at all the clock stands in, so the trace keeps moving with points of no
    // traffic.
    if (!time.isValid()) time = QDateTime::currentDateTime();
    if (!throughputTrace.empty() && time == throughputTrace.back().time) return;
    const bool flowing = serverRunning && !record.devices.empty();
    RateSeries::append(throughputTrace,
                       {time, flowing ? quint64(record.rxRate) : 0, flowing ? quint64(record.txRate) : 0},
                       kThroughputWindowMs);
    const QDateTime oldest = time.addMSecs(-kThroughputWindowMs);
    // The trace runs from oldest to newest, so everything before the first point inside the window
    // can go. The point just added lies at the window's end and stays; after a gap longer than the
    // window, the points from before it are dropped and zeros fill their place.
    const auto kept = std::find_if(throughputTrace.begin(), throughputTrace.end(),
                                   [&](const RatePoint& point) { return point.time >= oldest; });
    throughputTrace.erase(throughputTrace.begin(), kept);
}
