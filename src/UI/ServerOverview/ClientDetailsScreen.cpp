/*
 * Shows one client of a server: traffic totals and rates, addresses, a notification switch, rate
 * curves and the peer the tunnel really runs. setClientInfo picks the client and blanks the old
 * figures, then fills the screen from three sources: saved settings, the stats manager, and an
 * answer from tunnelView that may come later. currentDeviceId and peer decide which updates and
 * answers still apply, and running holds the last answer, from which both the configuration rows
 * and the copied text are built. Stats are drawn only while the screen is visible, so showEvent
 * fetches them again and also starts the timer behind the graphs.
 */
#include "UI/ServerOverview/ClientDetailsScreen.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include "Connection/RuntimeStatsManager.h"
#include "UI/ServerOverview/BandwidthGraphWidget.h"
#include "UI/ServerOverview/IServerTunnelView.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/CopyButton.h"
#include "UI/Widgets/ElidedLabel.h"
#include "UI/Widgets/IconHelpers.h"
#include "UI/Widgets/ThroughputSparkline.h"
#include "Utils/Logger.h"

namespace {

// Stands in for a value that is not known, as opposed to one that is known to be zero or off.
const QString kNone = QStringLiteral("-");
const QColor kRemoveColor(231, 76, 60);
const QColor kCopiedColor(46, 184, 114);

// Tells a handshake that took place from a zero timestamp. Zero seconds is refused directly, and
// the year check also refuses times close to it: one hour after the epoch is not zero, but its
// year is still 1970.
bool isRealHandshake(const QDateTime& time) {
    return time.isValid() && time.toSecsSinceEpoch() != 0 && time.date().year() >= 1971;
}

QString rgba(const QColor& color) { return ThemeManager::toRgbaString(color); }

}  // namespace

// setupUI comes first because the timer and the theme handler both act on widgets it creates. The
// timer is only set up here; showEvent starts it, so a screen that was never shown does no
// periodic work.
ClientDetailsScreen::ClientDetailsScreen(QWidget* parent) : QWidget(parent) {
    setWindowTitle(tr("Quillmere - Client Connection"));
    setMinimumSize(360, 620);
    resize(380, 660);
    setupUI();
    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(kRefreshMs);
    connect(refreshTimer, &QTimer::timeout, this, &ClientDetailsScreen::refreshGraphs);
    // applyTheme restyles through style sheets and icons, but the graphs paint themselves, so they
    // need their own repaint to pick up the new colours. Passing this as the context ends the
    // connection together with the screen.
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        applyTheme();
        downloadGraph->update();
        uploadGraph->update();
    });
}

ClientDetailsScreen::~ClientDetailsScreen() { refreshTimer->stop(); }

// Builds a framed section whose layout is a QVBoxLayout with the heading at index 0. setupUI
// relies on both facts: it casts the section's layout back to that type, and it takes the heading
// out of the first place to put a button beside it.
QFrame* ClientDetailsScreen::addSection(QVBoxLayout* parent, const QString& sectionName, const QString& titleName,
                                        const QString& title) {
    auto* section = new QFrame(container);
    section->setObjectName(sectionName);
    section->setFrameShape(QFrame::StyledPanel);
    section->setProperty("settingsSection", true);
    auto* layout = new QVBoxLayout(section);
    layout->setSpacing(12);
    layout->setContentsMargins(20, 15, 20, 15);
    auto* heading = new QLabel(title, section);
    heading->setObjectName(titleName);
    heading->setFont(UiStyle::dmSans(13, QFont::Bold));
    heading->setMinimumHeight(20);
    layout->addWidget(heading);
    parent->addWidget(section);
    return section;
}

// Adds an empty form below what the section already holds. Fields take all the width the captions
// leave, which lets the right-aligned values reach the right edge.
QFormLayout* ClientDetailsScreen::addForm(QVBoxLayout* section) {
    auto* form = new QFormLayout();
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setFormAlignment(Qt::AlignTop);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(8);
    section->addLayout(form);
    return form;
}

// Wraps a value label for the right side of a form row. The accessible name of the value must be
// set before the call, because the copy button's own name is made from it: a value named Address
// gives "Copy Address".
QHBoxLayout* ClientDetailsScreen::makeValueRow(QLabel* value, bool withCopy) {
    // An explicit minimum of one pixel overrides the width the text asks for, so a long value
    // cannot force the whole window wider.
    value->setMinimumWidth(1);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(value, 1);
    if (withCopy) {
        auto* copy = new CopyButton(value, this);
        copy->setAccessibleName(tr("Copy %1").arg(value->accessibleName()));
        row->addWidget(copy, 0, Qt::AlignVCenter);
        // refreshCopyButtons walks this list, so a button left out of it would miss theme and text
        // changes.
        copyButtons.append(copy);
    } else {
        // Rows without a button keep some room at the right, so their values do not run out to the
        // edge beneath the buttons of other rows.
        row->addSpacing(24);
    }
    return row;
}

// Creates one tile and hands its three labels back through the reference parameters, so the
// caller's fields point at them afterwards. The stretch of 1 gives each tile in the row an equal
// share of the width.
void ClientDetailsScreen::addStatTile(QHBoxLayout* row, const QString& caption, QLabel*& captionLabel, QLabel*& value,
                                      QLabel*& rate) {
    auto* tile = new QWidget(statTiles);
    tile->setObjectName("statTile");
    // Makes the plain QWidget paint the background that a style sheet gives it.
    tile->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(12, 9, 12, 10);
    layout->setSpacing(1);
    captionLabel = new QLabel(caption, tile);
    captionLabel->setObjectName("statTileCaption");
    captionLabel->setFont(UiStyle::dmSans(11, QFont::Normal));
    value = new QLabel(kNone, tile);
    value->setFont(UiStyle::dmSans(16, QFont::DemiBold));
    value->setAccessibleName(caption);
    rate = new QLabel(tile);
    rate->setObjectName("statTileRate");
    rate->setFont(UiStyle::dmSans(11, QFont::Normal));
    rate->setAccessibleName(tr("%1 rate").arg(caption));
    layout->addWidget(captionLabel);
    layout->addWidget(value);
    layout->addWidget(rate);
    row->addWidget(tile, 1);
}

// Builds the widgets once, from top to bottom; later calls only change texts, visibility and
// styles. The sections sit in container rather than directly in the screen, so setEmbedded can
// drop the outer margins without touching the inner ones.
void ClientDetailsScreen::setupUI() {
    setAutoFillBackground(true);
    outerLayout = new QVBoxLayout(this);
    container = new QWidget(this);
    container->setObjectName("clientDetailsContainer");
    container->setAutoFillBackground(true);
    container->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    outerLayout->addWidget(container);
    auto* column = new QVBoxLayout(container);
    column->setContentsMargins(15, 15, 15, 15);
    column->setSpacing(8);

    auto* header = new QHBoxLayout();
    backButton = new QPushButton(QStringLiteral("←"), container);
    backButton->setFixedSize(34, 34);
    backButton->setCursor(Qt::PointingHandCursor);
    backButton->setAccessibleName(tr("Back"));
    connect(backButton, &QPushButton::clicked, this, &ClientDetailsScreen::backRequested);
    auto* titleGroup = new QWidget(container);
    auto* titleRow = new QHBoxLayout(titleGroup);
    titleRow->setContentsMargins(10, 0, 0, 0);
    titleRow->setSpacing(8);
    titleLabel = new QLabel(tr("Client"), titleGroup);
    titleLabel->setFont(UiStyle::dmSans(14, QFont::Bold));
    statusDot = new QLabel(titleGroup);
    statusDot->setFixedSize(10, 10);
    // Hidden until stats report the client as connected.
    statusDot->hide();
    titleRow->addWidget(titleLabel);
    titleRow->addWidget(statusDot, 0, Qt::AlignVCenter);
    titleRow->addStretch();
    removeButton = makeIconButton(container);
    removeButton->setFixedSize(30, 30);
    removeButton->setIconSize(QSize(18, 18));
    removeButton->setToolTip(tr("Remove device"));
    removeButton->setAccessibleName(tr("Remove device"));
    connect(removeButton, &QPushButton::clicked, this, &ClientDetailsScreen::onRemovePeerClicked);
    header->addWidget(backButton);
    header->addWidget(titleGroup);
    header->addStretch();
    header->addWidget(removeButton);
    column->addLayout(header);

    const QFont rowFont = UiStyle::dmSans(13, QFont::Normal);
    // Adds a caption and value to a form in the shared row font. A caller passes its own
    // captionLabel when the caption has to change later, as with "Last Active" turning into "Last
    // seen"; otherwise one is made from the text. The accessible name is set before makeValueRow,
    // which reads it.
    const auto formRow = [&](QFormLayout* form, const QString& caption, QLabel* value, bool withCopy,
                             QLabel* captionLabel = nullptr) {
        if (!captionLabel) captionLabel = new QLabel(caption, container);
        captionLabel->setFont(rowFont);
        value->setFont(rowFont);
        value->setAccessibleName(caption);
        form->addRow(captionLabel, makeValueRow(value, withCopy));
    };

    connectionSection = addSection(column, "connectionSection", "clientConnectionTitle", tr("Connection Details"));
    auto* connectionLayout = static_cast<QVBoxLayout*>(connectionSection->layout());
    statTiles = new QWidget(connectionSection);
    statTiles->setObjectName("statTiles");
    auto* tiles = new QHBoxLayout(statTiles);
    tiles->setContentsMargins(0, 0, 0, 0);
    tiles->setSpacing(8);
    addStatTile(tiles, tr("Downloaded"), downloadedCaption, downloadedValue, downloadRateLabel);
    addStatTile(tiles, tr("Uploaded"), uploadedCaption, uploadedValue, uploadRateLabel);
    connectionLayout->addWidget(statTiles);
    auto* connectionForm = addForm(connectionLayout);
    addressValue = new QLabel(kNone, container);
    tunnelIpValue = new QLabel(kNone, container);
    lastActiveCaption = new QLabel(tr("Last Active"), container);
    lastActiveValue = new QLabel(kNone, container);
    formRow(connectionForm, tr("Address"), addressValue, true);
    formRow(connectionForm, tr("Tunnel IP"), tunnelIpValue, true);
    formRow(connectionForm, tr("Last Active"), lastActiveValue, false, lastActiveCaption);

    notificationSection = addSection(column, "notificationSection", "clientNotificationTitle", tr("Notifications"));
    notificationCheckBox = new QCheckBox(tr("Notify when device becomes active"), notificationSection);
    notificationCheckBox->setFont(UiStyle::dmSans(12, QFont::Normal));
    notificationCheckBox->setAccessibleName(tr("Notify when device becomes active"));
    notificationSection->layout()->addWidget(notificationCheckBox);
    connect(notificationCheckBox, &QCheckBox::toggled, this, &ClientDetailsScreen::saveNotificationSetting);

    // The title names the span the graphs really draw.
    graphSection =
        addSection(column, "graphSection", "clientGraphTitle",
                   tr("Speed History (%1 s)").arg(BandwidthGraphWidget::kWindowSeconds));
    auto* graphs = new QHBoxLayout();
    graphs->setSpacing(12);
    graphs->setContentsMargins(0, 0, 0, 0);
    downloadGraph = new BandwidthGraphWidget(graphSection);
    // Both graphs are given the same history; the mode picks which direction each one draws.
    downloadGraph->setMode(BandwidthGraphWidget::DownloadOnly);
    downloadGraph->setAccessibleName(tr("Download history"));
    uploadGraph = new BandwidthGraphWidget(graphSection);
    uploadGraph->setMode(BandwidthGraphWidget::UploadOnly);
    uploadGraph->setAccessibleName(tr("Upload history"));
    graphs->addWidget(downloadGraph);
    graphs->addWidget(uploadGraph);
    static_cast<QVBoxLayout*>(graphSection->layout())->addLayout(graphs);

    peerConfigSection = addSection(column, "peerConfigSection", "clientPeerConfigTitle", tr("VPN Configuration"));
    auto* peerLayout = static_cast<QVBoxLayout*>(peerConfigSection->layout());
    auto* peerHeading = peerLayout->takeAt(0)->widget();
    // Puts the heading and the copy button on one line. The row goes back in at index 0, where the
    // heading was, before the form is added below it.
    auto* peerHeader = new QHBoxLayout();
    peerHeader->setContentsMargins(0, 0, 0, 0);
    peerHeader->setSpacing(8);
    peerHeader->addWidget(peerHeading);
    peerHeader->addStretch();
    copyConfigButton = makeIconButton(peerConfigSection);
    copyConfigButton->setToolTip(tr("Copy"));
    copyConfigButton->setAccessibleName(tr("Copy peer configuration"));
    connect(copyConfigButton, &QPushButton::clicked, this, &ClientDetailsScreen::copyPeerConfig);
    peerHeader->addWidget(copyConfigButton);
    peerLayout->insertLayout(0, peerHeader);
    auto* peerForm = addForm(peerLayout);
    publicKeyValue = new ElidedLabel(kNone, container);
    // Keeps QLabel from guessing the format, so a text that resembles markup is shown as it is.
    publicKeyValue->setTextFormat(Qt::PlainText);
    allowedIpsValue = new QLabel(kNone, container);
    allowedIpsValue->setWordWrap(true);
    // Shortened in the middle on a narrow window rather than cut off; the copy button has it whole.
    endpointValue = new ElidedLabel(kNone, container);
    endpointValue->setTextFormat(Qt::PlainText);
    keepaliveValue = new QLabel(kNone, container);
    for (QLabel* value : {allowedIpsValue, endpointValue, keepaliveValue})
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    formRow(peerForm, tr("Public Key"), publicKeyValue, true);
    formRow(peerForm, tr("Allowed IPs"), allowedIpsValue, true);
    formRow(peerForm, tr("Address"), endpointValue, true);
    formRow(peerForm, tr("Persistent Keepalive"), keepaliveValue, false);
    // Has to follow the formRow calls, which set the ordinary row font on these labels.
    for (QLabel* value : {static_cast<QLabel*>(publicKeyValue), allowedIpsValue, endpointValue, keepaliveValue})
        value->setFont(QFont(QStringLiteral("monospace"), 11));
    // Takes up the spare height, so the sections stay together at the top when the graph section
    // is hidden.
    column->addStretch();
    // Comes last because it styles widgets from all sections and finds the labels by searching the
    // children that exist by now.
    applyTheme();
}

// Drops the connections to the previous manager first, otherwise its updates would keep arriving
// beside those of the new one. Null is accepted: the screen then shows no stats, and the code that
// reads from the manager checks for it.
void ClientDetailsScreen::setRuntimeStatsManager(RuntimeStatsManager* manager) {
    if (statsManager) disconnect(statsManager, nullptr, this, nullptr);
    statsManager = manager;
    if (statsManager)
        connect(statsManager, &RuntimeStatsManager::clientStatsUpdated, this,
                &ClientDetailsScreen::onClientStatsUpdated);
}

// Prepares the screen for use inside another widget: no minimum size, no outer margins and no
// graphs. The flag is kept because setClientInfo and onClientStatsUpdated also set the visibility
// of the graph section and must not bring it back.
void ClientDetailsScreen::setEmbedded(bool isEmbedded) {
    embedded = isEmbedded;
    graphSection->setVisible(!embedded);
    if (embedded) {
        setMinimumSize(0, 0);
        outerLayout->setContentsMargins(0, 0, 0, 0);
    }
}

// Asks the tunnel for its running configuration and keeps the peer whose public key matches.
// Without a view, a client or a key there is nothing to match, and the screen stays as it is.
void ClientDetailsScreen::readRunningPeer() {
    if (!tunnelView || currentDeviceId.isEmpty() || peer.publicKey.isEmpty()) return;
    // The answer may arrive after the screen is gone or has moved on to another client. The
    // guarded pointer covers the first case, and the copy of the peer covers the second: an answer
    // counts only if both the device id and the public key are still the ones asked for.
    const QPointer<ClientDetailsScreen> self(this);
    const PeerInfo asked = peer;
    tunnelView->readRunningConfig([self, asked](const std::optional<ConfigTypes::TunnelConfig>& config) {
        if (!self || self->currentDeviceId != asked.deviceId || self->peer.publicKey != asked.publicKey) return;
        // A stopped tunnel runs no peer: what an earlier read showed of it is gone.
        const std::string key = asked.publicKey.toStdString();
        self->running.reset();
        // With no configuration, or no peer with this key, running stays empty and the rows fall
        // back to dashes. If a key occurred twice, the later entry would win.
        if (config)
            for (const ConfigTypes::PeerConfig& each : config->peers)
                if (each.getPublicKeyBase64() == key) self->running = each;
        self->showRunningPeer();
    });
}

// Redraws what depends on the running peer. The endpoint the tunnel reports takes precedence over
// the address given to setClientInfo, which is used when there is no running peer or its endpoint
// is missing or empty; with neither, a dash is shown. The copy buttons are refreshed last, once
// the texts are final.
void ClientDetailsScreen::showRunningPeer() {
    QString shownAddress = givenAddress;
    if (running && running->endpoint && !running->endpoint->empty())
        shownAddress = QString::fromStdString(*running->endpoint);
    addressValue->setText(shownAddress.isEmpty() ? kNone : shownAddress);
    const QString tunnelIp = tunnelView ? tunnelView->clientTunnelAddress(peer.publicKey) : QString();
    tunnelIpValue->setText(tunnelIp.isEmpty() ? kNone : tunnelIp);
    updatePeerConfigDisplay();
    refreshCopyButtons();
}

// Switches the screen to a client, or refreshes the same one. The comparison with the old id and
// key has to come before they are overwritten. Known data is shown at once, and the running peer
// is asked for at the end, when the fields its answer is checked against are already set.
void ClientDetailsScreen::setClientInfo(const PeerInfo& info, const QString& address) {
    // What is shown of the running peer stays until the helper answers, but only for the same client.
    if (info.deviceId != currentDeviceId || info.publicKey != peer.publicKey) running.reset();
    currentDeviceId = info.deviceId;
    peer = info;
    Logger::debug(
        QStringLiteral("ClientDetailsScreen::setClientInfo - Set currentDeviceId to: %1").arg(currentDeviceId),
        QString(), 0);
    givenAddress = address;
    titleLabel->setText(peer.name.isEmpty() ? peer.deviceId : peer.name);
    showRunningPeer();
    downloadedValue->setText(kNone);
    uploadedValue->setText(kNone);
    lastActiveValue->setText(kNone);
    // A single space keeps the rate line at its height, so the tile does not change size when a
    // rate arrives.
    downloadRateLabel->setText(QStringLiteral(" "));
    uploadRateLabel->setText(QStringLiteral(" "));
    lastActiveCaption->setText(tr("Last Active"));
    statusDot->hide();

    const bool notify = QSettings().value(QString(kNotificationKey).arg(currentDeviceId), false).toBool();
    // Changing the box from code also emits toggled, which runs saveNotificationSetting. As
    // currentDeviceId already names the new client, that only writes the value just read back
    // under the same key; set any earlier, it would overwrite the previous client's setting.
    notificationCheckBox->setChecked(notify);
    Logger::debug(QStringLiteral("ClientDetailsScreen: Loaded notification setting for %1: %2")
                      .arg(currentDeviceId)
                      .arg(int(notify)),
                  QString(), 0);
    graphSection->setVisible(!embedded);
    if (statsManager && !currentDeviceId.isEmpty()) {
        const auto history = statsManager->getDeviceHistory(currentDeviceId);
        Logger::debug(
            QStringLiteral("Initial history for %1 - size: %2").arg(currentDeviceId).arg(qsizetype(history.size())),
            QString(), 0);
        if (!history.empty()) {
            downloadGraph->setHistory(history);
            uploadGraph->setHistory(history);
        }
        const ConnectionStats stats = statsManager->getClientStats(currentDeviceId);
        // An empty deviceId means there are no stats for this client, and the dashes stay. While
        // the screen is still hidden this call returns without effect, and showEvent repeats it.
        if (!stats.deviceId.isEmpty()) onClientStatsUpdated(currentDeviceId, stats);
    }
    readRunningPeer();
}

// Takes updates from the manager's signal as well as direct calls from setClientInfo and
// showEvent. The signal is not limited to one client, so other ids are dropped here, and so is
// anything that comes while the screen is hidden.
void ClientDetailsScreen::onClientStatsUpdated(QString deviceId, ConnectionStats stats) {
    if (currentDeviceId.isEmpty() || deviceId != currentDeviceId || !isVisible()) return;
    if (stats.isConnected) {
        downloadedValue->setText(RuntimeStatsManager::formatBytes(stats.rxBytes));
        uploadedValue->setText(RuntimeStatsManager::formatBytes(stats.txBytes));
        downloadRateLabel->setText(QStringLiteral("↓ ") + RuntimeStatsManager::formatRate(stats.rxRate));
        uploadRateLabel->setText(QStringLiteral("↑ ") + RuntimeStatsManager::formatRate(stats.txRate));
        lastActiveValue->setText(stats.lastHandshake.isValid()
                                     ? stats.lastHandshake.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                     : kNone);
        lastActiveCaption->setText(tr("Last Active"));
    } else {
        // For a disconnected client a total of zero is shown as a dash, while a connected one
        // shows it as an amount.
        downloadedValue->setText(stats.rxBytes > 0 ? RuntimeStatsManager::formatBytes(stats.rxBytes) : kNone);
        uploadedValue->setText(stats.txBytes > 0 ? RuntimeStatsManager::formatBytes(stats.txBytes) : kNone);
        downloadRateLabel->setText(QStringLiteral(" "));
        uploadRateLabel->setText(QStringLiteral(" "));
        lastActiveValue->setText(isRealHandshake(stats.lastHandshake)
                                     ? stats.lastHandshake.toString(QStringLiteral("MMM d, yyyy 'at' h:mm AP"))
                                     : kNone);
        lastActiveCaption->setText(tr("Last seen"));
    }
    // The graphs need both a live connection and a screen of its own; the dot depends on the
    // connection alone.
    graphSection->setVisible(stats.isConnected && !embedded);
    statusDot->setVisible(stats.isConnected);
    refreshCopyButtons();
}

// Only asks for the removal; whoever receives the signal carries it out. The second argument is a
// name to display and falls back to the id when the peer has none.
void ClientDetailsScreen::onRemovePeerClicked() {
    if (currentDeviceId.isEmpty()) return;
    emit removePeerRequested(currentDeviceId, peer.name.isEmpty() ? currentDeviceId : peer.name);
}

// Sets all four values to a dash first, so a field the running peer lacks does not keep the text
// of an earlier one. Keepalive differs: once a peer is running, a missing value and 0 both read
// "Off", and 25 reads "25 seconds". The dash there means that no running peer is known.
void ClientDetailsScreen::updatePeerConfigDisplay() {
    for (QLabel* value : {static_cast<QLabel*>(publicKeyValue), allowedIpsValue, endpointValue, keepaliveValue})
        value->setText(kNone);
    if (!running) return;
    publicKeyValue->setText(QString::fromStdString(running->getPublicKeyBase64()));
    QStringList allowed;
    for (const std::string& ip : running->allowedIps) allowed << QString::fromStdString(ip);
    if (!allowed.isEmpty()) allowedIpsValue->setText(allowed.join(QStringLiteral(", ")));
    if (running->endpoint && !running->endpoint->empty())
        endpointValue->setText(QString::fromStdString(*running->endpoint));
    const int keepalive = running->persistentKeepalive.value_or(0);
    keepaliveValue->setText(keepalive > 0 ? tr("%1 seconds").arg(keepalive) : tr("Off"));
}

// Writes the running peer as a configuration section, one setting per line. Optional settings are
// left out rather than written empty: a peer with two allowed ranges, no endpoint and keepalive 0
// gives just the header, PublicKey, and one AllowedIPs line with both ranges joined by a comma.
// The result is empty when there is no running peer.
QString ClientDetailsScreen::peerConfigText() const {
    if (!running) return {};
    // Built from the public fields only: the running peer may carry key material that must not leave.
    QString text =
        QStringLiteral("[Peer]\nPublicKey = %1\n").arg(QString::fromStdString(running->getPublicKeyBase64()));
    QStringList allowed;
    for (const std::string& ip : running->allowedIps) allowed << QString::fromStdString(ip);
    if (!allowed.isEmpty()) text += QStringLiteral("AllowedIPs = %1\n").arg(allowed.join(QStringLiteral(", ")));
    if (running->endpoint && !running->endpoint->empty())
        text += QStringLiteral("Endpoint = %1\n").arg(QString::fromStdString(*running->endpoint));
    if (running->persistentKeepalive.value_or(0) > 0)
        text += QStringLiteral("PersistentKeepalive = %1\n").arg(*running->persistentKeepalive);
    return text;
}

// Leaves the clipboard alone when there is nothing to copy. Otherwise the icon turns into a check
// mark for a moment as confirmation.
void ClientDetailsScreen::copyPeerConfig() {
    const QString text = peerConfigText();
    if (text.isEmpty()) return;
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    copyConfigButton->setIcon(tintedIcon(QStringLiteral("check"), kCopiedColor));
    QPointer<QPushButton> button = copyConfigButton;
    // The colour is looked up when the timer fires, not when the button is clicked, so a theme
    // change in between still ends with the right icon. With the button as context, the call is
    // dropped if the button is destroyed first.
    QTimer::singleShot(CopyButton::kConfirmationMs, copyConfigButton, [button] {
        if (button) button->setIcon(tintedIcon(QStringLiteral("copy"), ThemeManager::instance()->secondaryTextColor()));
    });
}

// Runs on every change of the box, whether by the user or by setClientInfo. The setting is stored
// per client, so without an id there is no key to store it under.
void ClientDetailsScreen::saveNotificationSetting(bool enabled) {
    if (currentDeviceId.isEmpty()) {
        Logger::warning(
            QStringLiteral("ClientDetailsScreen: Cannot save notification setting - currentDeviceId is empty"),
            __FILE__, __LINE__);
        return;
    }
    QSettings().setValue(QString(kNotificationKey).arg(currentDeviceId), enabled);
    Logger::info(QStringLiteral("ClientDetailsScreen: Notification setting for %1 set to %2")
                     .arg(currentDeviceId)
                     .arg(enabled ? 1 : 0),
                 __FILE__, __LINE__);
}

// Called by the timer, which runs only while the screen is shown. Each tick fetches the history
// anew, so the curves move on at the timer's pace and not with the manager's signal.
void ClientDetailsScreen::refreshGraphs() {
    const auto history = statsManager && !currentDeviceId.isEmpty() ? statsManager->getDeviceHistory(currentDeviceId)
                                                                    : std::vector<ConnectionStats::RateSample>{};
    if (history.empty()) {
        downloadGraph->update();
        uploadGraph->update();
        return;
    }
    downloadGraph->setHistory(history);
    uploadGraph->setHistory(history);
}

void ClientDetailsScreen::refreshCopyButtons() {
    for (CopyButton* button : copyButtons) button->applyTheme();
}

// Makes up for the updates dropped while the screen was hidden. The widget already counts as
// visible at this point, so onClientStatsUpdated lets the call through.
void ClientDetailsScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (statsManager && !currentDeviceId.isEmpty()) {
        const ConnectionStats stats = statsManager->getClientStats(currentDeviceId);
        if (stats.deviceId == currentDeviceId) onClientStatsUpdated(currentDeviceId, stats);
    }
    if (!refreshTimer->isActive()) refreshTimer->start();
}

void ClientDetailsScreen::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    refreshTimer->stop();
}

// Rebuilds all colours from the current theme. It can run any number of times, since it replaces
// style sheets and icons instead of adding to them, but the widgets from setupUI must exist.
void ClientDetailsScreen::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    const bool dark = theme->isDarkMode();
    const QColor ink = dark ? Qt::white : Qt::black;
    const QColor hover = dark ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 26);
    // The hover radius of 17 pixels is half the button's fixed size of 34, which makes the
    // highlight a circle.
    backButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; padding: 0px; "
                                             "margin: 0px; font-size: 20px; color: %1; }"
                                             "QPushButton:hover { background-color: %2; border-radius: 17px; }")
                                  .arg(rgba(ink), rgba(hover)));
    refreshCopyButtons();
    copyConfigButton->setIcon(tintedIcon(QStringLiteral("copy"), theme->secondaryTextColor()));
    copyConfigButton->setStyleSheet(iconButtonStyleSheet(theme->secondaryTextColor()));
    removeButton->setIcon(tintedIcon(QStringLiteral("trash"), kRemoveColor));
    removeButton->setStyleSheet(iconButtonStyleSheet(kRemoveColor));
    // The selector names the container, so its border and background do not pass on to the widgets
    // inside it.
    container->setStyleSheet(QStringLiteral("QWidget#clientDetailsContainer { background-color: %1; "
                                            "border-radius: 14px; border: 1px solid %2; }")
                                 .arg(rgba(theme->backgroundColor()), rgba(theme->borderColor())));
    connectionSection->setStyleSheet(theme->cardStyleSheet());
    notificationSection->setStyleSheet(theme->cardStyleSheet());
    peerConfigSection->setStyleSheet(theme->settingsSectionStyleSheet());
    graphSection->setStyleSheet(theme->settingsSectionStyleSheet());
    // The search goes through all levels and so reaches captions and headings that no field points
    // to. Each label starts with the ink colour, and the checks below replace it for tile captions
    // and the two rates. The status dot is skipped because this style would make its background
    // transparent.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label == statusDot) continue;
        QColor color = ink;
        if (label->objectName() == QLatin1String("statTileCaption")) color = theme->secondaryTextColor();
        if (label == downloadRateLabel) color = ThroughputSparkline::downloadColor(dark);
        if (label == uploadRateLabel) color = ThroughputSparkline::uploadColor(dark);
        label->setStyleSheet(
            QStringLiteral("color: %1; border: none; background-color: transparent;").arg(color.name()));
    }
    statusDot->setStyleSheet(QStringLiteral("QLabel { background-color: #22c55e; border-radius: 5px; margin: 0px; }"));
    statTiles->setStyleSheet(theme->statTilesStyleSheet());
    // The fill is a translucent white or black, so it works on whatever lies behind it. The alpha
    // is out of 255: 45 is about 18 % and rises to 70, about 27 %, under the mouse.
    const QColor box = dark ? QColor(255, 255, 255, 45) : QColor(0, 0, 0, 20);
    const QColor boxHover = dark ? QColor(255, 255, 255, 70) : QColor(0, 0, 0, 35);
    notificationCheckBox->setStyleSheet(
        QStringLiteral("QCheckBox { color: %1; background: transparent; spacing: 8px; min-height: 22px; border: none; "
                       "outline: none; }"
                       "QCheckBox::indicator { width: 18px; height: 18px; border-radius: 4px; background: %2; }"
                       "QCheckBox::indicator:hover { background: %3; }"
                       "QCheckBox::indicator:checked { background: %4; image: url(:/resources/icons/check.svg); }")
            .arg(rgba(ink), rgba(box), rgba(boxHover), rgba(theme->accentColor())));
}
