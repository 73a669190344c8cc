/*
 * Builds the page of one server connection and keeps it in step with a connection state, a server
 * and its figures. setStatus() is the hub: it stores the state, swaps the action buttons, resets
 * the figures outside Connected and then refreshes the detail rows and the header. The same widget
 * serves as a full page or, after setEmbedded(true), as a compact card without action buttons, so
 * several visibility rules depend on both the state and the embedded flag. The button clicks
 * handled here change nothing themselves; they are passed on as signals.
 */
#include "UI/ServerDetails/ServerDetailsScreen.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QFrame>
#include <QGraphicsEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/CopyButton.h"
#include "UI/Widgets/ElidedLabel.h"
#include "UI/Widgets/LatencySparkline.h"
#include "UI/Widgets/SpokenValue.h"
#include "UI/Widgets/ThroughputSparkline.h"

namespace {

const QString kConnectingColor = QStringLiteral("#f39c12");
const QString kConnectedColor = QStringLiteral("#27ae60");
const QString kFailedColor = QStringLiteral("#e74c3c");
// While connecting, the full page's subtitle uses this colour and the status line uses
// kConnectingColor.
const QString kConnectingSubtitleColor = QStringLiteral("#3498db");
constexpr int kHeaderSpacing = 4;

// Changes the size of the widget's current font and keeps its family; a negative weight leaves the
// weight as it is.
void applyFontSize(QWidget* widget, int pointSize, int weight = -1) {
    QFont font = widget->font();
    font.setPointSize(pointSize);
    if (weight >= 0) font.setWeight(static_cast<QFont::Weight>(weight));
    widget->setFont(font);
}

void removeFrame(QLabel* label) {
    label->setFrameShape(QFrame::NoFrame);
    label->setLineWidth(0);
}

QString actionButtonStyleSheet(const char* normal, const char* hover, const char* pressed) {
    return QStringLiteral(
               "QPushButton {    background-color: %1;    color: white;    border: none;    border-radius: 4px;    "
               "padding: 10px 20px;}QPushButton:hover {    background-color: %2;}QPushButton:pressed {    "
               "background-color: %3;}")
        .arg(normal, hover, pressed);
}

// Connecting is the case that falls to the default.
QString stateColor(ServerDetailsScreen::ConnectionState state) {
    switch (state) {
        case ServerDetailsScreen::Connected:
            return kConnectedColor;
        case ServerDetailsScreen::Failed:
            return kFailedColor;
        default:
            return kConnectingColor;
    }
}

}  // namespace

ServerDetailsScreen::ServerDetailsScreen(QWidget* parent) : QWidget(parent), lastActiveText(tr("Never")) {
    // The name has to be set before setupUI(), because applyTheme() builds the background rule's
    // selector from it.
    setObjectName("serverDetailsRoot");
    setWindowTitle(tr("Quillmere - Server Connection"));
    setMinimumSize(360, 520);
    resize(380, 560);
    setupUI();
}

ServerDetailsScreen::~ServerDetailsScreen() = default;

QSize ServerDetailsScreen::sizeHint() const { return embedded ? QSize(360, 520) : QSize(380, 560); }

// Creates the widgets from top to bottom, connects the buttons and only then fills in texts and
// colours.
void ServerDetailsScreen::setupUI() {
    setAutoFillBackground(true);
    setAttribute(Qt::WA_StyledBackground);
    mainLayout = new QVBoxLayout(this);
    mainLayout->setContentsMargins(10, 10, 10, 10);
    mainLayout->setSpacing(12);

    auto* headerBlock = new QVBoxLayout;
    headerBlock->setContentsMargins(0, 0, 0, 0);
    headerBlock->setSpacing(kHeaderSpacing);
    headerBlock->addWidget(buildHeader());
    headerBlock->addWidget(buildRateRow());
    subtitleLabel = new QLabel(tr("Connecting..."), this);
    subtitleLabel->setTextFormat(Qt::PlainText);
    removeFrame(subtitleLabel);
    applyFontSize(subtitleLabel, 12);
    subtitleLabel->setWordWrap(true);
    subtitleLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop | Qt::AlignVCenter);
    subtitleLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    subtitleLabel->setMinimumWidth(200);
    subtitleLabel->setAccessibleName(tr("Connection summary"));
    headerBlock->addWidget(subtitleLabel);
    mainLayout->addLayout(headerBlock);

    // Called on its own line because the debugBanner member is added to the layout right after it.
    buildDebugBanner();
    mainLayout->addWidget(debugBanner);
    mainLayout->addWidget(buildConnectionSection());
    mainLayout->addStretch();
    mainLayout->addWidget(buildActionButtons());

    connect(backButton, &QPushButton::clicked, this, &ServerDetailsScreen::onBackClicked);
    connect(fullPageButton, &QPushButton::clicked, this, &ServerDetailsScreen::fullPageRequested);
    connect(disconnectButton, &QPushButton::clicked, this, &ServerDetailsScreen::onDisconnectClicked);
    connect(retryButton, &QPushButton::clicked, this, &ServerDetailsScreen::onRetryClicked);
    connect(dismissButton, &QPushButton::clicked, this, &ServerDetailsScreen::onDismissClicked);
    connect(cancelButton, &QPushButton::clicked, this, &ServerDetailsScreen::onCancelClicked);
    connect(reportButton, &QPushButton::clicked, this, &ServerDetailsScreen::onReportIssueClicked);

    // These calls come last because they reach into widgets of several builders. applyTheme()
    // alone uses the stat tiles, the report label, the disconnect button and the debug banner,
    // whose pointers have to be set by then.
    showValue(nameLabel, tr("Server"));
    updateDebugLabel();
    applyTheme();
    updateHeader();
    updateDetailVisibility();
}

QWidget* ServerDetailsScreen::buildHeader() {
    headerWidget = new QWidget(this);
    // With its width hint ignored, the header takes the width it is given, so a long server name
    // cannot force the page wider.
    headerWidget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(headerWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    backButton = new QPushButton(QStringLiteral("\u2190"), headerWidget);
    backButton->setCursor(Qt::PointingHandCursor);
    backButton->setFixedSize(34, 34);
    backButton->setAccessibleName(tr("Back"));
    backButton->setStyleSheet(
        "QPushButton {    background-color: transparent;    border: none;    font-size: 20px;    padding: 0px;    "
        "margin: 0px;}");
    layout->addWidget(backButton);
    auto* titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(2);
    nameLabel = new ElidedLabel(tr("Server Name"), headerWidget);
    nameLabel->setTextFormat(Qt::PlainText);
    nameLabel->setAccessibleName(tr("Server name"));
    nameLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    removeFrame(nameLabel);
    applyFontSize(nameLabel, 14, 700);
    titles->addWidget(nameLabel, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    layout->addLayout(titles, 1);
    // Only the card has it: the way from the dock to the page with the action buttons.
    fullPageButton = new QPushButton(QStringLiteral("\u203A"), headerWidget);
    fullPageButton->setCursor(Qt::PointingHandCursor);
    fullPageButton->setFixedSize(34, 34);
    fullPageButton->setAccessibleName(tr("Connection details"));
    fullPageButton->setToolTip(tr("Open the connection's full page"));
    fullPageButton->hide();
    layout->addWidget(fullPageButton);
    // Each presentation hides one of the two: both keep their room, so the title stays centred over the subtitle.
    for (QPushButton* headerButton : {backButton, fullPageButton}) {
        QSizePolicy policy = headerButton->sizePolicy();
        // Without this a hidden arrow would give up its 34 pixels and the name would move sideways
        // by half of that and of the spacing.
        policy.setRetainSizeWhenHidden(true);
        headerButton->setSizePolicy(policy);
    }
    return headerWidget;
}

QWidget* ServerDetailsScreen::buildRateRow() {
    rateRow = new QWidget(this);
    auto* layout = new QHBoxLayout(rateRow);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // Builds one caption above its value and hands both labels back through the reference
    // parameters, which is how the four label members get set.
    auto column = [&](const QString& caption, QLabel*& captionLabel, QLabel*& valueLabel, Qt::Alignment side) {
        auto* stack = new QVBoxLayout;
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(2);
        captionLabel = new QLabel(caption, rateRow);
        valueLabel = new QLabel(QStringLiteral("-"), rateRow);
        // The font is set in this loop, before the minimum width is measured with it. The figure
        // measured there is 1000 × 1024 × 1024 = 1048576000 bytes per second.
        for (QLabel* label : {captionLabel, valueLabel}) {
            label->setAlignment(side | Qt::AlignVCenter);
            removeFrame(label);
            applyFontSize(label, 13);
            stack->addWidget(label, 0, side);
        }
        // Wide enough for 1000 MB/s, so the row does not jump as the rate changes.
        valueLabel->setMinimumWidth(valueLabel->fontMetrics().horizontalAdvance(formatRate(1048576000)));
        valueLabel->setAccessibleName(caption);
        return stack;
    };
    layout->addLayout(column(tr("Download"), downloadCaption, downloadValue, Qt::AlignLeft));
    layout->addStretch(1);
    layout->addLayout(column(tr("Upload"), uploadCaption, uploadValue, Qt::AlignRight));
    // Stays hidden until updateHeader() finds a connected full page.
    rateRow->hide();
    return rateRow;
}

QFrame* ServerDetailsScreen::buildConnectionSection() {
    connectionSection = new QFrame(this);
    connectionSection->setObjectName("connectionSection");
    connectionSection->setFrameShape(QFrame::NoFrame);
    // Gives the section its card colour through the palette; styleSectionCard() later sets the
    // same colour and the rounded corners by style sheet.
    QPalette palette = connectionSection->palette();
    palette.setColor(QPalette::Window, ThemeManager::instance()->cardColor());
    connectionSection->setPalette(palette);
    connectionSection->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(connectionSection);
    layout->setSpacing(12);
    layout->setContentsMargins(20, 15, 20, 15);

    auto* title = new QLabel(tr("Connection Details"), connectionSection);
    removeFrame(title);
    applyFontSize(title, 13, 700);
    title->setObjectName("serverConnectionTitle");
    title->setMinimumHeight(20);
    layout->addWidget(title);

    statusLabel = new QLabel(tr("Connecting..."), connectionSection);
    statusLabel->setTextFormat(Qt::PlainText);
    removeFrame(statusLabel);
    applyFontSize(statusLabel, 12);
    statusLabel->setStyleSheet("color: #f39c12; font-weight: bold;");
    statusLabel->setMinimumHeight(18);
    statusLabel->setWordWrap(true);
    statusLabel->setAccessibleName(tr("Connection status"));
    // The text is repeated as the description, so assistive technology gets the state itself
    // beside the fixed name "Connection status".
    statusLabel->setAccessibleDescription(statusLabel->text());
    layout->addWidget(statusLabel);

    reportButton = new QPushButton(tr("Report this issue"), connectionSection);
    reportButton->setCursor(Qt::PointingHandCursor);
    reportButton->setAccessibleName(tr("Report this issue"));
    applyFontSize(reportButton, 13);
    reportButton->setStyleSheet(
        "QPushButton { background-color: transparent; color: #e67e22; border: 1px solid rgba(230, 126, 34, 128); "
        "border-radius: 4px; padding: 6px 14px; }QPushButton:hover { background-color: rgba(230, 126, 34, 21); }"
        "QPushButton:pressed { background-color: rgba(230, 126, 34, 48); }");
    // Shown only after a failure, by updateReportControls() or setIssueReportSent().
    reportButton->hide();
    layout->addWidget(reportButton, 0, Qt::AlignLeft);

    reportSentLabel = new QLabel(tr("Report sent automatically"), connectionSection);
    removeFrame(reportSentLabel);
    reportSentLabel->setWordWrap(true);
    applyFontSize(reportSentLabel, 13);
    reportSentLabel->hide();
    layout->addWidget(reportSentLabel);

    layout->addWidget(buildStatTiles());
    throughputSparkline = new ThroughputSparkline(connectionSection);
    throughputSparkline->setAccessibleName(tr("Throughput history"));
    latencySparkline = new LatencySparkline(connectionSection);
    latencySparkline->setAccessibleName(tr("Latency history"));
    layout->addWidget(throughputSparkline);
    layout->addWidget(latencySparkline);

    formLayout = new QFormLayout;
    // A row too long for the width puts its value below the caption, so a long address stays
    // readable on a narrow card.
    formLayout->setRowWrapPolicy(QFormLayout::WrapLongRows);
    formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    formLayout->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    formLayout->setFormAlignment(Qt::AlignTop);
    // No spacing here, because the gap between caption and value comes from the 12 pixel right
    // margin given to each caption below.
    formLayout->setHorizontalSpacing(0);
    formLayout->setVerticalSpacing(8);
    lastActiveCaption = new QLabel(tr("Last Active"), connectionSection);
    lastActiveValue = new QLabel(lastActiveText, connectionSection);
    for (QLabel* label : {lastActiveCaption, lastActiveValue}) applyFontSize(label, 13, 400);
    lastActiveValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lastActiveValue->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    lastActiveValue->setAccessibleName(tr("Last Active"));
    lastActiveCaption->setContentsMargins(0, 0, 12, 0);
    lastActiveValue->setContentsMargins(0, 0, 30, 0);
    formLayout->addRow(lastActiveCaption, lastActiveValue);
    connectionAddressValue = addDetailRow(tr("Connection Address"));
    // This caption and the next are looked up in the translation contexts of other screens, so
    // they share those screens' entries.
    tunnelIpValue = addDetailRow(QCoreApplication::translate("ClientDetailsScreen", "Tunnel IP"));
    serverIpValue = addDetailRow(QCoreApplication::translate("ServerOverviewScreen", "Server IP"));
    // Runs after the rows have been added, so that they get the same gap as the "Last Active"
    // caption.
    for (const DetailRow& row : detailRows) row.caption->setContentsMargins(0, 0, 12, 0);
    layout->addLayout(formLayout);
    return connectionSection;
}

QWidget* ServerDetailsScreen::buildStatTiles() {
    statTiles = new QWidget(connectionSection);
    statTiles->setObjectName("statTiles");
    auto* grid = new QGridLayout(statTiles);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    // The tiles form a grid of two by two: duration and latency above, received and sent below.
    // Only the value labels are kept, as they are the part that changes.
    durationValue = addStatTile(grid, 0, 0, tr("Connection Duration"), durationText);
    latencyValue = addStatTile(grid, 0, 1, tr("Latency"), QStringLiteral("-"));
    receivedValue = addStatTile(grid, 1, 0, tr("Data Received"), tr("0 B"));
    sentValue = addStatTile(grid, 1, 1, tr("Data Sent"), tr("0 B"));
    return statTiles;
}

// Returns the value label alone; the tile and its caption belong to their Qt parents. The object
// name "statTileCaption" matters beyond this method, since styleLabels() uses it to choose the
// secondary colour.
QLabel* ServerDetailsScreen::addStatTile(QGridLayout* grid, int row, int column, const QString& caption,
                                         const QString& value) {
    auto* tile = new QWidget(statTiles);
    tile->setObjectName("statTile");
    tile->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(12, 9, 12, 10);
    layout->setSpacing(1);
    auto* captionLabel = new QLabel(caption, tile);
    captionLabel->setObjectName("statTileCaption");
    applyFontSize(captionLabel, 11);
    auto* valueLabel = new QLabel(value, tile);
    applyFontSize(valueLabel, 16, 600);
    valueLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    valueLabel->setAccessibleName(caption);
    valueLabel->setAccessibleDescription(value);
    layout->addWidget(captionLabel);
    layout->addWidget(valueLabel);
    grid->addWidget(tile, row, column);
    return valueLabel;
}

QWidget* ServerDetailsScreen::buildActionButtons() {
    auto* container = new QWidget(this);
    // setEmbedded() finds the container by this name to hide all the buttons together, so the two
    // strings have to agree.
    container->setObjectName("actionButtonContainer");
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 10, 0, 10);
    // This stretch and the one after the buttons keep whichever buttons are visible in the middle.
    layout->addStretch();
    // Adds each button to the layout as it makes it, so the order of the calls below is the order
    // from left to right.
    auto button = [&](const QString& text, const char* normal, const char* hover, const char* pressed) {
        auto* made = new QPushButton(text, container);
        made->setCursor(Qt::PointingHandCursor);
        made->setAccessibleName(text);
        made->setStyleSheet(actionButtonStyleSheet(normal, hover, pressed));
        layout->addWidget(made);
        return made;
    };
    disconnectButton = button(tr("Disconnect"), "#e74c3c", "#c0392b", "#a5281d");
    retryButton = button(tr("Retry"), "#3498db", "#2980b9", "#21618c");
    dismissButton = button(tr("Dismiss"), "#95a5a6", "#7f8c8d", "#6c7b7d");
    cancelButton = button(tr("Cancel"), "#e74c3c", "#c0392b", "#a5281d");
    retryButton->hide();
    dismissButton->hide();
    cancelButton->hide();
    layout->addStretch();
    return container;
}

// Connected offers Disconnect, Failed offers Retry and Dismiss, Connecting offers Cancel. On a
// card these settings have no visible effect while the container is hidden, but they are right
// when it is shown again.
void ServerDetailsScreen::setStatus(ServerDetailsScreen::ConnectionState newState, const QString& text) {
    state = newState;
    // The text has to be in the label before updateHeader() runs, because the full page's subtitle
    // repeats it while connecting.
    showValue(statusLabel, text);
    updateStatusColors();
    // A card that is still connecting leaves the status line out; the full page shows it in every
    // state.
    statusLabel->setVisible(!(state == Connecting && embedded));
    disconnectButton->setVisible(state == Connected);
    retryButton->setVisible(state == Failed);
    dismissButton->setVisible(state == Failed);
    cancelButton->setVisible(state == Connecting);
    updateReportControls();
    if (state != Connected) resetMetrics();
    updateDetailVisibility();
    updateHeader();
    // Emitted last, so a listener that looks at the screen finds it already updated.
    emit statusChanged(state, text);
}

// Phase 4 gives "Connected via Relay" and marks the connection as relayed; phase 2 gives
// "Connected via Direct Connection". A phase outside 1 to 4 clears the method and reads just
// "Connected". Whatever the phase, the state becomes Connected.
void ServerDetailsScreen::setConnectionMethod(int phase) {
    switch (phase) {
        case 1:
            connectionMethod = tr("Local Network");
            break;
        case 2:
            connectionMethod = tr("Direct Connection");
            break;
        case 3:
            connectionMethod = tr("NAT Traversal");
            break;
        case 4:
            connectionMethod = tr("Relay");
            break;
        default:
            connectionMethod.clear();
    }
    // Set before setStatus(), whose header update reads it for the "(relay)" suffix.
    relayConnection = phase == 4;
    setStatus(Connected, connectionMethod.isEmpty() ? tr("Connected") : tr("Connected via %1").arg(connectionMethod));
}

// Copies the connection shown by another instance, so that one view can carry on where the other
// stands.
void ServerDetailsScreen::takeUpConnectionOf(const ServerDetailsScreen& view) {
    setServer(view.server);
    // The method and the relay flag are copied directly, since going through setConnectionMethod()
    // would force the state to Connected.
    connectionMethod = view.connectionMethod;
    relayConnection = view.relayConnection;
    // A standing connection keeps its figures: only another state resets them.
    if (view.state != state || view.statusLabel->text() != statusLabel->text())
        setStatus(view.state, view.statusLabel->text());
    // Has to follow the status: setIssueReportSent() does nothing unless this screen is already in
    // Failed.
    setIssueReportSent(view.issueReportSent);
    setLatency(view.latencyMs);
    setConnectionDuration(view.durationText);
    // Needed even when the status was equal and setStatus() was skipped, because the title set by
    // setServer() was made before the relay flag was copied.
    updateHeader();
}

void ServerDetailsScreen::setIssueReportSent(bool sent) {
    // A late answer about a report is ignored once the failure is over, so it cannot bring the
    // report controls back on a newer connection.
    if (state != Failed) return;
    issueReportSent = sent;
    reportButton->setVisible(!sent);
    reportSentLabel->setVisible(sent);
}

// Repeating Failed keeps the record that a report was sent. Leaving Failed clears it, so the next
// failure offers the report button again.
void ServerDetailsScreen::updateReportControls() {
    if (state == Failed) {
        reportButton->setVisible(!issueReportSent);
    } else {
        issueReportSent = false;
        reportButton->hide();
    }
    reportSentLabel->setVisible(state == Failed && issueReportSent);
}

void ServerDetailsScreen::setServer(const Server& newServer) {
    server = newServer;
    showValue(nameLabel, server.name.isEmpty() ? tr("Server") : server.name);
    // Replaces the plain name set above with the full title, including the relay suffix, and takes
    // over the new server's location.
    updateHeader();
    // Applies the pending layout changes now, without waiting for the event loop, so sizes read
    // after this call fit the new texts.
    mainLayout->activate();
    updateDebugLabel();
}

void ServerDetailsScreen::setEmbedded(bool on) {
    embedded = on;
    // Exactly one of the two arrows is visible: back on the full page, forward on the card.
    backButton->setVisible(!on);
    fullPageButton->setVisible(on);
    nameLabel->setVisible(true);
    if (auto* container = findChild<QWidget*>("actionButtonContainer")) container->setVisible(!on);
    if (on) {
        statusLabel->setVisible(state != Connecting);
        mainLayout->setContentsMargins(8, 8, 8, 8);
    }
    // Both refreshes are needed because the rate row, the subtitle and the connection section
    // follow different rules on a card.
    updateDetailVisibility();
    updateHeader();
}

// The collapsed sheet holds the card's header in every state; the state and a failure's report control are read by
// opening the sheet.
int ServerDetailsScreen::embeddedHeight() const {
    // Returns 0 while the widgets do not exist yet.
    if (!mainLayout || !headerWidget) return 0;
    // With a top margin of 8, a header 34 high and a subtitle 16 high the result is 8 + 34 + 16 +
    // 14 = 72; without a subtitle it is 8 + 34 + 10 = 52.
    int height = mainLayout->contentsMargins().top() + headerWidget->sizeHint().height();
    // isHidden() tells whether the row itself was hidden, so the height is also right while the
    // whole card is off screen, when isVisible() would be false for everything.
    if (!rateRow->isHidden()) height += rateRow->sizeHint().height() + kHeaderSpacing;
    if (subtitleLabel && !subtitleLabel->isHidden()) return height + subtitleLabel->sizeHint().height() + 14;
    return height + 10;
}

void ServerDetailsScreen::setKillSwitchEnabled(bool enabled) { killSwitchEnabled = enabled; }

// Works out the title, rate row and subtitle afresh from the current fields, so it can be called
// after any change and as often as needed.
void ServerDetailsScreen::updateHeader() {
    QString title = server.name.isEmpty() ? tr("Server") : server.name;
    // A server named "Home" reads "Home (relay)" while connected through a relay. In other states
    // the suffix is left out even if the flag is still set.
    if (relayConnection && state == Connected) title += tr(" (relay)");
    showValue(nameLabel, title);
    const bool connected = state == Connected;
    for (QLabel* label : {downloadCaption, downloadValue, uploadCaption, uploadValue}) label->setVisible(connected);
    // The card leaves the rates out, which also keeps them out of embeddedHeight().
    rateRow->setVisible(connected && !embedded);

    // These defaults are what a card shows: the location in the secondary colour, or no subtitle
    // when the location is empty. The full page replaces the colour in every state and the text as
    // needed.
    QString text = server.location;
    QString color = ThemeManager::instance()->secondaryTextColor().name();
    if (!embedded) {
        switch (state) {
            case Connected:
                color = kConnectedColor;
                // The full page says that the location is unknown, where the card drops the line.
                if (text.isEmpty()) text = tr("Location unknown");
                break;
            case Failed:
                color = kFailedColor;
                text = tr("Connection failed");
                break;
            case Connecting:
                color = kConnectingSubtitleColor;
                // The status text wins. Only when it is empty is the subtitle made from the
                // connection method, with an ellipsis if there is no method yet.
                text = !statusLabel->text().isEmpty()
                           ? statusLabel->text()
                           : tr("Connecting through %1")
                                 .arg(connectionMethod.isEmpty() ? QStringLiteral("\u2026") : connectionMethod);
                break;
        }
    }
    subtitleLabel->setText(text);
    subtitleLabel->setVisible(!text.isEmpty());
    const QString sheet = QStringLiteral("color: %1;").arg(QColor(color).name());
    // Setting a style sheet makes Qt restyle the label even when nothing changed, and this method
    // runs often, so an equal sheet is skipped.
    if (subtitleLabel->styleSheet() != sheet) subtitleLabel->setStyleSheet(sheet);
}

// A connected card shows its status in the plain secondary colour, as the normal case; otherwise
// the line is bold and coloured by state.
void ServerDetailsScreen::updateStatusColors() {
    if (embedded && state == Connected) {
        statusLabel->setStyleSheet(
            QStringLiteral("color: %1; border: none;").arg(ThemeManager::instance()->secondaryTextColor().name()));
    } else {
        statusLabel->setStyleSheet(
            QStringLiteral("color: %1; font-weight: bold; border: none;").arg(stateColor(state)));
    }
}

void ServerDetailsScreen::updateDetailVisibility() {
    const bool connected = state == Connected;
    for (const DetailRow& row : detailRows) {
        // A row needs both a connection and a value. The caption and the row are hidden together,
        // so no caption is left without its value.
        const bool shown = connected && !row.value->text().isEmpty();
        row.caption->setVisible(shown);
        row.row->setVisible(shown);
        row.copyButton->applyTheme();
    }
    // The list type is spelled out because the elements are pointers to different widget classes,
    // from which no common type would be deduced.
    for (QWidget* widget : std::initializer_list<QWidget*>{throughputSparkline, latencySparkline, statTiles,
                                                           lastActiveCaption, lastActiveValue})
        widget->setVisible(connected);
    // A connecting card hides the whole section and leaves only the header; the full page keeps
    // it, as it holds the status line.
    if (embedded) connectionSection->setVisible(state != Connecting);
}

// name() drops the alpha value, so it serves only opaque colours such as #e67e22. The same colour
// at alpha 128 becomes rgba(230, 126, 34, 128).
QString ServerDetailsScreen::colorToCss(const QColor& color) {
    if (color.alpha() == 255) return color.name();
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

void ServerDetailsScreen::styleTitleLabel(QWidget* label, const QColor& color) {
    if (label) UiStyle::paintLabel(label, color, UiStyle::labelStyleSheet(color));
}

void ServerDetailsScreen::styleSectionCard(const QString& objectName) {
    auto* card = findChild<QFrame*>(objectName);
    if (!card) return;
    card->setFocusPolicy(Qt::NoFocus);
    // The rule names the object because QLabel is a QFrame too: a bare QFrame rule would also give
    // every label in the card a background and rounded corners.
    card->setStyleSheet(QStringLiteral("QFrame#%1 {    background-color: %2;    border-radius: 12px;    border: none;  "
                                       "  outline: none;}")
                            .arg(objectName, colorToCss(ThemeManager::instance()->cardColor())));
    card->setGraphicsEffect(nullptr);
    card->update();
}

// Overwrites the style sheet of nearly every label below this widget, the status line and subtitle
// included. Code that gives a label its own colour has to run after it.
void ServerDetailsScreen::styleLabels() {
    const ThemeManager* theme = ThemeManager::instance();
    for (QLabel* label : findChildren<QLabel*>()) {
        // Debug labels keep their look: they are recognised by their text here, and by their place
        // inside the banner in the next check.
        if (label->text().contains("(debug)", Qt::CaseInsensitive) || label->text().contains("DEBUG")) continue;
        if (debugBanner && debugBanner->isAncestorOf(label)) continue;
        const QString name = label->objectName();
        // Stat captions, and labels with "Location" or "Description" in their object name, get the
        // quieter colour. Renaming such a label changes its colour.
        const bool secondary =
            name == QLatin1String("statTileCaption") || name.contains("Location") || name.contains("Description");
        label->setAutoFillBackground(false);
        label->setFrameShape(QFrame::NoFrame);
        label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                 .arg((secondary ? theme->secondaryTextColor() : theme->textColor()).name()));
    }
}

// Can be called again whenever the theme changes. The general styles come first and the special
// ones after them, and that order has to stay.
void ServerDetailsScreen::applyTheme() {
    const ThemeManager* theme = ThemeManager::instance();
    for (const DetailRow& row : detailRows) row.copyButton->applyTheme();
    setAutoFillBackground(true);
    setAttribute(Qt::WA_StyledBackground);
    // Bound to this widget's object name, so that the background is not handed down to the widgets
    // inside.
    setStyleSheet(
        QStringLiteral("QWidget#%1 { background-color: %2; }").arg(objectName(), colorToCss(theme->cardColor())));
    for (QPushButton* headerButton : {backButton, fullPageButton})
        headerButton->setStyleSheet(
            QStringLiteral("QPushButton {    background-color: transparent;    border: none;    "
                           "font-size: 20px;    color: %1;}")
                .arg(theme->textColor().name()));
    styleTitleLabel(nameLabel, theme->textColor());
    if (auto* title = findChild<QLabel*>("serverConnectionTitle")) {
        title->setStyleSheet(
            QStringLiteral("color: %1; border: none; background: transparent;").arg(theme->textColor().name()));
        styleTitleLabel(title, theme->textColor());
    }
    styleLabels();
    // The report label was given the ordinary text colour by styleLabels(), so its own style is
    // set after that.
    reportSentLabel->setStyleSheet("color: #27ae60; font-style: italic; border: none;");
    statTiles->setStyleSheet(theme->statTilesStyleSheet());
    // Brings back the state colour of the status line that styleLabels() has just replaced;
    // updateHeader() does the same for the subtitle, whose sheet now differs and is therefore set
    // again.
    updateStatusColors();
    updateHeader();
    styleSectionCard("connectionSection");
    disconnectButton->setStyleSheet(actionButtonStyleSheet("#e74c3c", "#c0392b", "#a5281d"));
    debugBanner->setStyleSheet(debugBannerStyleSheet());
}

// These handlers only pass the request on. The buttons and texts stay as they are until
// setStatus() is called with a new state.
void ServerDetailsScreen::onDisconnectClicked() { emit disconnectRequested(); }
void ServerDetailsScreen::onRetryClicked() { emit retryConnectionRequested(); }
void ServerDetailsScreen::onDismissClicked() { emit dismissConnectionRequested(); }
void ServerDetailsScreen::onEditDomainsClicked() { emit editDomainsRequested(); }
// The new position is reported but not stored here; killSwitchEnabled is set by
// setKillSwitchEnabled().
void ServerDetailsScreen::onKillSwitchToggled(bool checked) { emit killSwitchToggled(checked); }
void ServerDetailsScreen::onBackClicked() { emit backRequested(); }
void ServerDetailsScreen::onCancelClicked() { emit cancelConnectionRequested(); }
void ServerDetailsScreen::onReportIssueClicked() { emit reportIssueRequested(); }
