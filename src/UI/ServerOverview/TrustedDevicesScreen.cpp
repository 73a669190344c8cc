/*
 * Shows the trusted peers as a table of names with Delete buttons, below a back button and above a
 * bottom bar. setPeers copies the list and refreshTable rebuilds the rows from that copy. Delete
 * changes nothing by itself: once the prompt is confirmed the peer's id goes out through
 * removePeerConfirmed, and the row stays until setPeers brings a list without it. setupUI creates
 * the widgets, so it has to run before refreshTable and applyTheme use them.
 */
#include "UI/ServerOverview/TrustedDevicesScreen.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>

#include "UI/Overlays/InApp.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/BottomBar.h"

namespace {

// One arg call fills both %1 marks, so cells and header share the same text colour.
const char* const kTableSheet =
    "QTableWidget { border: none; background-color: transparent; alternate-background-color: rgba(240, 240, 240, "
    "50); color: %1; }"
    "QHeaderView::section { background-color: transparent; color: %1; padding: 5px; border: none; "
    "font-weight: bold; }";
// There is no marker to fill here: the button keeps these colours in either theme.
const char* const kDeleteSheet =
    "QPushButton { background-color: #FB6262; color: white; border: none; border-radius: 4px; padding: 4px 8px; "
    "margin: 2px 5px; }"
    "QPushButton:hover { background-color: #FF3B3B; }";

}  // namespace

TrustedDevicesScreen::TrustedDevicesScreen(QWidget* parent) : QWidget(parent) {
    setWindowTitle(tr("Quillmere - Trusted Devices"));
    setMinimumSize(420, 520);
    resize(460, 560);
    // Alone it opens in the middle of the primary screen; in the window's stack the stack places it.
    if (const QScreen* primary = QGuiApplication::primaryScreen(); primary && isWindow()) {
        const QSize area = primary->geometry().size();
        // Relies on the size set by resize above: on a 1920 by 1080 screen, x = 960 - 230 = 730
        // and y = 540 - 280 = 260.
        move(area.width() / 2 - width() / 2, area.height() / 2 - height() / 2);
    }
    setupUI();
    // The peer list is still empty at this point, so the notice for an empty table is in place
    // before the first setPeers.
    refreshTable();
}

void TrustedDevicesScreen::setupUI() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* mainContainer = new QWidget(this);
    mainContainer->setObjectName("mainContainer");
    auto* content = new QVBoxLayout(mainContainer);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(15);

    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    auto* back = new QPushButton(QStringLiteral("←"), mainContainer);
    back->setFixedSize(34, 34);
    back->setCursor(Qt::PointingHandCursor);
    back->setAccessibleName(tr("Back"));
    back->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: transparent; border: none; font-size: 16px; padding: 0px; margin: 0px; }"));
    connect(back, &QPushButton::clicked, this, &TrustedDevicesScreen::backRequested);
    header->addWidget(back, 0, Qt::AlignTop);
    auto* title = new QLabel(tr("Trusted Devices"), mainContainer);
    title->setFont(UiStyle::dmSans(16, QFont::ExtraLight));
    header->addWidget(title, 1);
    header->addSpacing(30);
    content->addLayout(header);
    content->addSpacing(5);

    devices = new QTableWidget(0, 2, mainContainer);
    devices->setAccessibleName(tr("Trusted devices"));
    devices->setHorizontalHeaderLabels({tr("Device Name"), QString()});
    devices->verticalHeader()->hide();
    devices->setSelectionBehavior(QAbstractItemView::SelectRows);
    devices->setSelectionMode(QAbstractItemView::SingleSelection);
    devices->setEditTriggers(QAbstractItemView::NoEditTriggers);
    devices->setShowGrid(false);
    devices->setAlternatingRowColors(true);
    // Stretching the last section would override the fixed width of the button column. With it
    // off, the name column takes whatever is left beside those 70 pixels.
    devices->horizontalHeader()->setStretchLastSection(false);
    devices->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    devices->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    devices->setColumnWidth(1, 70);
    // refreshTable computes the minimum height from the same constant, so the two have to stay in
    // step.
    devices->verticalHeader()->setDefaultSectionSize(kRowHeight);
    content->addWidget(devices, 1);
    outer->addWidget(mainContainer, 1);

    bottomBar = new BottomBar(false, this);
    outer->addWidget(bottomBar);
    // Comes last because it styles both the table and the bottom bar.
    applyTheme();
}

void TrustedDevicesScreen::setPeers(const std::vector<PeerInfo>& newPeers) {
    peers = newPeers;
    refreshTable();
}

void TrustedDevicesScreen::refreshTable() {
    // The empty notice spans both columns of row 0. Left in place, that span would cover the first
    // peer's Delete cell, so it goes before any row is filled.
    devices->clearSpans();
    devices->setRowCount(0);
    for (int row = 0; row < int(peers.size()); ++row) {
        const PeerInfo& peer = peers[row];
        const QString name = peer.name.isEmpty() ? tr("Unnamed Device") : peer.name;
        devices->insertRow(row);
        // setCellWidget gives the table ownership, so cell widgets start without a parent and go
        // when the rows are dropped. This sheet sets padding alone and leaves the text colour to
        // the theme, so a theme change needs no rebuild.
        auto* label = new QLabel(name);
        label->setStyleSheet(QStringLiteral("padding-left: 10px; padding-right: 10px;"));
        devices->setCellWidget(row, 0, label);
        // A cell widget is stretched over its whole cell; the holder takes that stretch and leaves
        // the button at its own size in the centre.
        auto* holder = new QWidget();
        auto* holderLayout = new QHBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        auto* remove = new QPushButton(tr("Delete"), holder);
        remove->setCursor(Qt::PointingHandCursor);
        remove->setAccessibleName(tr("Delete %1").arg(name));
        remove->setProperty("deviceId", peer.deviceId);
        remove->setStyleSheet(kDeleteSheet);
        // The id is taken now: a newer list may replace the rows before the prompt is answered.
        connect(remove, &QPushButton::clicked, this, [this, id = peer.deviceId] {
            InApp::showPrompt(this, tr("Delete Device"), tr("Are you sure you want to remove this device?"),
                              tr("Delete"), true, [this, id] { emit removePeerConfirmed(id); });
        });
        holderLayout->addWidget(remove, 0, Qt::AlignCenter);
        devices->setCellWidget(row, 1, holder);
    }
    // Room for the header and the peers' rows: three peers ask for 3 * kRowHeight + kHeaderHeight,
    // so the table is not squeezed below its content.
    devices->setMinimumHeight(int(peers.size()) * kRowHeight + kHeaderHeight);
    if (!peers.empty()) return;
    auto* frame = new QFrame();
    auto* frameLayout = new QVBoxLayout(frame);
    auto* empty = new QLabel(tr("No trusted devices found"), frame);
    empty->setAlignment(Qt::AlignCenter);
    empty->setStyleSheet(QStringLiteral("color: gray; font-style: italic; padding: 20px;"));
    frameLayout->addWidget(empty);
    // The loop added nothing for an empty list, so a row has to exist before the notice can be set
    // in it.
    devices->setRowCount(1);
    devices->setCellWidget(0, 0, frame);
    devices->setSpan(0, 0, 1, 2);
}

void TrustedDevicesScreen::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    // Without a selector this rule reaches the children too, while widgets with a sheet of their
    // own keep what that sheet sets.
    setStyleSheet(
        QStringLiteral("background-color: %1; color: %2;")
            .arg(ThemeManager::toRgbaString(theme->backgroundColor()), ThemeManager::toRgbaString(theme->textColor())));
    devices->setStyleSheet(QString(kTableSheet).arg(ThemeManager::toRgbaString(theme->textColor())));
    bottomBar->applyTheme();
}
