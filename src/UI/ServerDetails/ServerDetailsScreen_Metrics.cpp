// The figures of a standing connection: stat tiles, rates, last activity, copyable addresses, the sparklines'
// feed and the banner that warns when development switches have turned connection methods off.
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>

#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Widgets/CopyButton.h"
#include "UI/Widgets/LatencySparkline.h"
#include "UI/Widgets/SpokenValue.h"
#include "UI/Widgets/ThroughputSparkline.h"

namespace {

// Pairs a QSettings key with the display name of the method it turns off. The name is only marked
// for translation here, in the context "ServerDetailsScreen", and updateDebugLabel translates it
// through tr() at run time. The context must stay equal to the class name, or that lookup finds no
// translation.
struct DebugSwitch {
    const char* key;
    const char* method;
};

constexpr DebugSwitch kDebugSwitches[] = {
    {"debug_skip_local_network_discovery", QT_TRANSLATE_NOOP("ServerDetailsScreen", "Local Network")},
    {"debug_skip_public_ip", QT_TRANSLATE_NOOP("ServerDetailsScreen", "Direct Connection")},
    {"debug_skip_nat_traversal", QT_TRANSLATE_NOOP("ServerDetailsScreen", "NAT Traversal")},
    {"debug_skip_proxy_fallback", QT_TRANSLATE_NOOP("ServerDetailsScreen", "Relay")},
};

}  // namespace

// Picks the largest unit that gives at least 1, in steps of 1024, and shows one decimal above
// plain bytes: 1536 becomes "1.5 KB". GB is the last unit, so larger amounts just grow in number.
QString ServerDetailsScreen::formatBytes(quint64 bytes) {
    constexpr quint64 kKiB = 1024;
    constexpr quint64 kMiB = kKiB * 1024;
    constexpr quint64 kGiB = kMiB * 1024;
    if (bytes < kKiB) return tr("%1 B").arg(bytes);
    if (bytes < kMiB) return tr("%1 KB").arg(static_cast<double>(bytes) / kKiB, 0, 'f', 1);
    if (bytes < kGiB) return tr("%1 MB").arg(static_cast<double>(bytes) / kMiB, 0, 'f', 1);
    return tr("%1 GB").arg(static_cast<double>(bytes) / kGiB, 0, 'f', 1);
}

// Divides by 1024 until the figure is below 1024 or GB/s is reached. Zero and negative rates both
// read "0 B/s".
QString ServerDetailsScreen::formatRate(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return tr("0 B/s");
    static const char* const units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
    int unit = 0;
    while (bytesPerSecond >= 1024 && unit < 3) {
        bytesPerSecond /= 1024;
        ++unit;
    }
    // One decimal below 100 and none from there on keeps the text short: 1536 gives "1.5 KB/s",
    // 153600 gives "150 KB/s".
    return tr("%1 %2").arg(bytesPerSecond, 0, 'f', bytesPerSecond < 100 ? 1 : 0).arg(units[unit]);
}

void ServerDetailsScreen::setConnectionDuration(const QString& text) {
    durationText = text;
    showValue(durationValue, text);
}

// Zero or less counts as not measured and is shown as "-", though the signal still carries the raw
// number. The sparkline is fed only while connected.
void ServerDetailsScreen::setLatency(int ms) {
    latencyMs = ms;
    showValue(latencyValue, ms > 0 ? tr("%1 ms").arg(ms) : QStringLiteral("-"));
    if (state == Connected) latencySparkline->setLatency(ms);
    updateHeader();
    emit latencyChanged(ms);
}

void ServerDetailsScreen::setLastActive(const QString& text) {
    lastActiveText = text;
    showValue(lastActiveValue, text);
}

void ServerDetailsScreen::setTransferTotals(quint64 rxBytes, quint64 txBytes) {
    rxTotal = rxBytes;
    txTotal = txBytes;
    showValue(receivedValue, formatBytes(rxBytes));
    showValue(sentValue, formatBytes(txBytes));
}

void ServerDetailsScreen::setTransferRates(double rxBytesPerSecond, double txBytesPerSecond) {
    showValue(downloadValue, formatRate(rxBytesPerSecond));
    showValue(uploadValue, formatRate(txBytesPerSecond));
    updateHeader();
    emit transferRatesChanged(rxBytesPerSecond, txBytesPerSecond);
}

// The throughput graph gets the whole history anew, the latency graph just one more sample per
// call, stamped with the time of the last entry. The emptiness check must stay, since back() on an
// empty vector is undefined.
void ServerDetailsScreen::setStatsHistory(const std::vector<ConnectionStats::RateSample>& history) {
    throughputSparkline->setSamples(history);
    if (state == Connected && !history.empty()) latencySparkline->addSample(history.back().time);
}

// Addresses of an attempt that has not (or no longer) connected would describe the wrong tunnel.
void ServerDetailsScreen::setConnectionAddress(const QString& address) {
    // The address is dropped, not kept for later, so the host has to report Connected through
    // setStatus before it calls this.
    if (state != Connected) return;
    showValue(connectionAddressValue, address);
    updateDetailVisibility();
}

void ServerDetailsScreen::setTunnelAddresses(const QString& tunnelIp, const QString& serverIp) {
    if (state != Connected) return;
    showValue(tunnelIpValue, tunnelIp);
    showValue(serverIpValue, serverIp);
    updateDetailVisibility();
}

// Puts the figures back to those of a connection without readings, and tells listeners of
// latencyChanged as well, so that they don't hold on to an old value.
void ServerDetailsScreen::resetMetrics() {
    durationText = QStringLiteral("00:00:00");
    showValue(durationValue, durationText);
    latencyMs = 0;
    showValue(latencyValue, QStringLiteral("-"));
    updateHeader();
    emit latencyChanged(0);
    lastActiveText = tr("Never");
    showValue(lastActiveValue, lastActiveText);
    rxTotal = txTotal = 0;
    showValue(receivedValue, tr("%1 B").arg(0));
    showValue(sentValue, tr("%1 B").arg(0));
    // A dash means no reading yet, whereas formatRate(0) would give "0 B/s" and claim a measured
    // idle connection.
    showValue(downloadValue, QStringLiteral("-"));
    showValue(uploadValue, QStringLiteral("-"));
    // Going through the list empties each row that addDetailRow made, so a new row needs no line
    // of its own here.
    for (const DetailRow& row : detailRows) showValue(row.value, {});
    latencySparkline->reset();
    throughputSparkline->setSamples({});
}

// Adds a caption with a selectable value and a copy button to formLayout, which must exist by
// then. The caller gets the value label to fill later; the other parts are reached through
// detailRows.
QLabel* ServerDetailsScreen::addDetailRow(const QString& captionText) {
    auto* caption = new QLabel(captionText, this);
    auto* value = new QLabel(this);
    for (QLabel* label : {caption, value}) {
        label->setFrameShape(QFrame::NoFrame);
        label->setLineWidth(0);
        QFont font = label->font();
        font.setPointSize(13);
        font.setWeight(QFont::Normal);
        label->setFont(font);
    }
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setAccessibleName(captionText);
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The stretch gives the value all spare width, which keeps the copy button at the right edge.
    layout->addWidget(value, 1);
    auto* copy = new CopyButton(value, row);
    copy->setAccessibleName(tr("Copy %1").arg(captionText));
    layout->addWidget(copy, 0, Qt::AlignVCenter);
    formLayout->addRow(caption, row);
    detailRows.append(DetailRow{caption, value, row, copy});
    return value;
}

QString ServerDetailsScreen::debugBannerStyleSheet() {
    // A QLabel is a QWidget too, so the first rule also reaches the labels inside. The second rule
    // takes background and border off them again; without it each label would get a box of its
    // own.
    return QStringLiteral(
        "QWidget {    background-color: rgba(255, 165, 0, 0.1);    border: 1px solid rgba(255, 165, 0, 0.3);    "
        "border-radius: 6px;}QLabel {    color: #ff8c00;    background-color: transparent;    border: none;}");
}

// Builds the banner hidden and without text. updateDebugLabel fills it and decides whether it
// shows, so this has to run first.
void ServerDetailsScreen::buildDebugBanner() {
    debugBanner = new QWidget(this);
    auto* layout = new QHBoxLayout(debugBanner);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(8);
    auto* bug = new QLabel(QStringLiteral("\U0001F41B"), debugBanner);
    QFont bugFont = bug->font();
    bugFont.setPointSize(14);
    bug->setFont(bugFont);
    auto* text = new QLabel(debugBanner);
    // updateDebugLabel finds the label by this name, so both places must change together.
    text->setObjectName("debugTextLabel");
    QFont textFont = text->font();
    textFont.setPointSize(10);
    text->setFont(textFont);
    layout->addWidget(bug);
    layout->addWidget(text);
    layout->addStretch();
    debugBanner->setStyleSheet(debugBannerStyleSheet());
    debugBanner->hide();
}

// Reads the switches afresh on each call, and a key that isn't set counts as off. With the first
// and the last switch on, the untranslated text is "DEBUG: Local Network, Relay Disabled".
void ServerDetailsScreen::updateDebugLabel() {
    QStringList disabled;
    for (const DebugSwitch& each : kDebugSwitches) {
        if (QSettings().value(QLatin1String(each.key), false).toBool()) disabled << tr(each.method);
    }
    if (auto* text = debugBanner->findChild<QLabel*>("debugTextLabel"))
        text->setText(tr("DEBUG: %1 Disabled").arg(disabled.join(QStringLiteral(", "))));
    debugBanner->setVisible(!disabled.isEmpty());
}
