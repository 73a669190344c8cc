// The overview's once-a-second refresh: the throughput card, the server labels, the page area and the client rows.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "Connection/RuntimeStatsManager.h"
#include "UI/ServerOverview/IServerTunnelView.h"
#include "UI/ServerOverview/RateSparkline.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/ElidedLabel.h"
#include "UI/Widgets/IconHelpers.h"

namespace {

constexpr int kRowHeight = 60;
const QString kSeparator = QStringLiteral("  ·  ");
const QChar kSignatureSeparator(31);


ElidedLabel* rowText(const QString& text, const QFont& font, QWidget* row) {
    auto* label = new ElidedLabel(text, row);
    label->setTextFormat(Qt::PlainText);
    label->setElideMode(Qt::ElideRight);
    label->setZeroMinimumWidth(true);
    label->setFont(font);
    return label;
}

}  // namespace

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
            default:
                break;
        }
    } else {
        parts << tr("Offline");
        const QDateTime& seen = device.lastHandshake;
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

QString ServerOverviewScreen::rowSignature(const ConnectionStats& device, const QString& detail) {
    return QStringList{device.deviceId, device.name, device.isConnected ? "1" : "0", detail}.join(kSignatureSeparator);
}

QString ServerOverviewScreen::rowStyleSheet() const {
    const bool dark = ThemeManager::instance()->isDarkMode();
    return ThemeManager::instance()->listRowStyleSheet() +
           QStringLiteral("QWidget[rowRole=\"listRow\"][selected=\"true\"] { border: 1px solid %1; }")
               .arg(dark ? "#8cf7ff" : "#0f6a8c");
}

QWidget* ServerOverviewScreen::createClientRow(const ConnectionStats& device) {
    ThemeManager* theme = ThemeManager::instance();
    auto* row = new QWidget();
    row->setProperty("rowRole", "listRow");
    row->setProperty("selected", device.deviceId == selectedClientId);
    row->setProperty("online", device.isConnected);
    row->setAttribute(Qt::WA_StyledBackground);
    row->setAutoFillBackground(true);
    QPalette palette = row->palette();
    palette.setColor(QPalette::Window, theme->cardColor());
    palette.setColor(QPalette::Base, theme->cardColor());
    row->setPalette(palette);
    row->setStyleSheet(rowStyleSheet());
    const QString name = device.name.isEmpty() ? device.deviceId : device.name;
    row->setAccessibleName(name);

    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(12);
    auto* icon = new QLabel(row);
    icon->setPixmap(deviceIconPixmap(device.isConnected));
    icon->setFixedSize(24, 24);
    layout->addWidget(icon);

    auto* texts = new QVBoxLayout();
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    auto* nameLabel = rowText(name, UiStyle::dmSans(13, QFont::Medium), row);
    nameLabel->setObjectName("clientNameLabel");
    UiStyle::paintLabel(nameLabel, device.isConnected ? theme->textColor() : theme->secondaryTextColor(), QString());
    auto* detailLabel = rowText(clientDetailText(device), UiStyle::dmSans(12, QFont::Normal), row);
    detailLabel->setObjectName("clientDetailLabel");
    UiStyle::paintLabel(detailLabel, theme->secondaryTextColor(), QString());
    texts->addStretch();
    texts->addWidget(nameLabel);
    texts->addWidget(detailLabel);
    texts->addStretch();
    layout->addLayout(texts, 1);

    if (device.isConnected) {
        auto* grid = new QWidget(row);
        auto* rates = new QGridLayout(grid);
        rates->setContentsMargins(0, 0, 0, 0);
        rates->setHorizontalSpacing(4);
        rates->setVerticalSpacing(1);
        const QFont font = UiStyle::dmSans(12, QFont::Medium);
        const int valueWidth = QFontMetrics(font).horizontalAdvance(QStringLiteral("888.8 Mbps")) + 4;
        const auto addRate = [&](int line, const QString& arrow, double rate, const char* objectName,
                                 const QColor& color) {
            auto* arrowLabel = new QLabel(arrow, grid);
            auto* value = new QLabel(RuntimeStatsManager::formatRate(rate), grid);
            value->setObjectName(objectName);
            value->setFixedWidth(valueWidth);
            value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            for (QLabel* label : {arrowLabel, value}) {
                label->setFont(font);
                label->setProperty("rowTint", true);
                UiStyle::paintLabel(label, color, QString());
            }
            rates->addWidget(arrowLabel, line, 0, Qt::AlignVCenter);
            rates->addWidget(value, line, 1, Qt::AlignVCenter);
        };
        addRate(0, QStringLiteral("↓"), device.rxRate, "clientRxRate", RateSparkline::downloadColor());
        addRate(1, QStringLiteral("↑"), device.txRate, "clientTxRate", RateSparkline::uploadColor());
        layout->addWidget(grid, 0, Qt::AlignVCenter);
    }
    auto* chevron = new QLabel(QStringLiteral("›"), row);
    chevron->setObjectName("clientChevron");
    chevron->setFont(UiStyle::dmSans(18, QFont::Normal));
    chevron->setAlignment(Qt::AlignCenter);
    chevron->setFixedWidth(12);
    UiStyle::paintLabel(chevron, theme->secondaryTextColor(), QString());
    layout->addWidget(chevron, 0, Qt::AlignVCenter);
    return row;
}

void ServerOverviewScreen::restyleRows() {
    ThemeManager* theme = ThemeManager::instance();
    const QString sheet = rowStyleSheet();
    for (int i = 0; i < clientList->count(); ++i) {
        QWidget* row = clientList->itemWidget(clientList->item(i));
        if (!row) continue;
        QPalette palette = row->palette();
        palette.setColor(QPalette::Window, theme->cardColor());
        palette.setColor(QPalette::Base, theme->cardColor());
        row->setPalette(palette);
        row->setStyleSheet(sheet);
        for (QLabel* label : row->findChildren<QLabel*>()) {
            if (label->property("rowTint").toBool()) continue;
            const bool primary =
                label->objectName() == QLatin1String("clientNameLabel") && row->property("online").toBool();
            UiStyle::paintLabel(label, primary ? theme->textColor() : theme->secondaryTextColor(), QString());
        }
        row->update();
    }
}

void ServerOverviewScreen::updateServerLabels() {
    if (!tunnelView) return;
    const std::optional<QString> address = tunnelView->serverAddress();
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
    connectedCountLabel->setText(QString::number(record.connectedDevices));
    const double rx = selected ? selected->rxRate : record.rxRate;
    const double tx = selected ? selected->txRate : record.txRate;
    ratesLabel->setText(
        QStringLiteral("↓ %1   ↑ %2").arg(RuntimeStatsManager::formatRate(rx), RuntimeStatsManager::formatRate(tx)));
}

bool ServerOverviewScreen::updateRatesOnly(const std::vector<const ConnectionStats*>& ordered,
                                           const QStringList& signatures, const QStringList& details) {
    if (signatures != rowSignatures || clientList->count() != int(ordered.size())) return false;
    for (int i = 0; i < clientList->count(); ++i) {
        clientList->item(i)->setData(Qt::AccessibleTextRole, rowAccessibleText(*ordered[i], details[i]));
        QWidget* row = clientList->itemWidget(clientList->item(i));
        if (!row) continue;
        if (auto* rx = row->findChild<QLabel*>("clientRxRate"))
            rx->setText(RuntimeStatsManager::formatRate(ordered[i]->rxRate));
        if (auto* tx = row->findChild<QLabel*>("clientTxRate"))
            tx->setText(RuntimeStatsManager::formatRate(ordered[i]->txRate));
    }
    return true;
}

void ServerOverviewScreen::rebuildRows(const std::vector<const ConnectionStats*>& ordered, QStringList signatures,
                                       const QStringList& details) {
    QScrollBar* bar = clientList->verticalScrollBar();
    const int remembered = bar ? bar->value() : 0;
    clientList->setUpdatesEnabled(false);
    clientList->clear();
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const ConnectionStats* device = ordered[i];
        auto* item = new QListWidgetItem(clientList);
        item->setData(Qt::AccessibleTextRole, rowAccessibleText(*device, details[int(i)]));
        QWidget* row = createClientRow(*device);
        item->setSizeHint(QSize(0, kRowHeight));
        item->setData(Qt::UserRole, device->deviceId);
        clientList->setItemWidget(item, row);
    }
    rowSignatures = std::move(signatures);
    if (bar) {
        const int target = std::min(bar->maximum(), remembered);
        QTimer::singleShot(0, this, [this, target] {
            QScrollBar* later = clientList->verticalScrollBar();
            later->setValue(std::min(later->maximum(), target));
        });
    }
    clientList->setUpdatesEnabled(true);
}

void ServerOverviewScreen::refreshClientList(const ServerStats& record) {
    if (!isVisible()) return;
    const ConnectionStats* selected = nullptr;
    for (const ConnectionStats& device : record.devices)
        if (device.deviceId == selectedClientId) {
            selected = &device;
            break;
        }
    if (!selected) selectedClientId.clear();
    updateGlobe(record);
    contentStack->setCurrentWidget(selected ? static_cast<QWidget*>(detailsScrollArea) : listPage);
    updateCard(selected, record);
    updateServerLabels();
    if (!serverRunning) {
        clientList->hide();
        emptyState->hide();
        pausedState->show();
        return;
    }
    pausedState->hide();
    if (record.devices.empty()) {
        if (clientList->count() > 0) clientList->clear();
        rowSignatures.clear();
        clientList->hide();
        emptyState->show();
        return;
    }
    clientList->show();
    emptyState->hide();

    std::vector<const ConnectionStats*> ordered;
    for (const ConnectionStats& device : record.devices) ordered.push_back(&device);
    std::stable_partition(ordered.begin(), ordered.end(), [](const ConnectionStats* d) { return d->isConnected; });
    QStringList signatures;
    QStringList details;
    for (const ConnectionStats* device : ordered) {
        details << clientDetailText(*device);
        signatures << rowSignature(*device, details.back());
    }
    if (!updateRatesOnly(ordered, signatures, details)) rebuildRows(ordered, std::move(signatures), details);

    updateThroughputTrace(selected, ordered, record);
}

// The totals' trace is summed from the devices' histories once, then grows by the server's summed rates, which
// the statistics take from each device's own samples; a selected device's trace comes from its history alone.
void ServerOverviewScreen::updateThroughputTrace(const ConnectionStats* selected,
                                                 const std::vector<const ConnectionStats*>& devices,
                                                 const ServerStats& record) {
    const QDateTime now = QDateTime::currentDateTime();
    if (selected) {
        totalsTraceValid = false;
        throughputSparkline->setPoints(RateSeries::summed({selected}, now, kThroughputWindowMs));
        return;
    }
    std::vector<RatePoint> points;
    if (totalsTraceValid) {
        points = throughputSparkline->points();
        points.push_back({now, quint64(record.rxRate), quint64(record.txRate)});
        const QDateTime oldest = now.addMSecs(-kThroughputWindowMs);
        const auto kept =
            std::find_if(points.begin(), points.end(), [&](const RatePoint& point) { return point.time >= oldest; });
        points.erase(points.begin(), kept);
    } else {
        points = RateSeries::summed(devices, now, kThroughputWindowMs);
        totalsTraceValid = true;
    }
    throughputSparkline->setPoints(std::move(points));
}
