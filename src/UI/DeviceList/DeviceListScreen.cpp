/*
 * Builds the home screen's widget tree once and recolours it on each theme change. The constructor
 * runs setupUI, which stacks notice, setup banner, globe, dock and sheet in one column above the
 * bottom bar, then lays the connect control over that column without a layout. The guide and
 * settings buttons lead out as signals, while setters such as setCurrentDeviceName store a value
 * and run updateServerList again. applyTheme uses most widgets without a null check, so it may run
 * only once they exist. The flags listExpanded, hasServers and setupBannerDismissed decide
 * together what a user without servers sees.
 */
#include "UI/DeviceList/DeviceListScreen.h"

#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "Signalling/WebSocketManager.h"
#include "UI/DeviceList/IDeviceListHost.h"
#include "UI/DeviceList/SetupGuideSheet.h"
#include "UI/Globe/Globe3DWidget.h"
#include "UI/Globe/GlobeStage.h"
#include "UI/Overlays/InApp.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/BottomBar.h"
#include "UI/Widgets/ConnectControl.h"
#include "UI/Widgets/ConnectDockCap.h"
#include "UI/Widgets/SpokenValue.h"
#include "UI/Widgets/WebSocketStatusWidget.h"

namespace {

QLabel* makeLabel(const QString& text, QWidget* parent, const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    return label;
}

// Unqualified calls in this file land here rather than in UiStyle; the style sheet is derived from
// the same colour, so the two arguments cannot disagree.
void paintLabel(QLabel* label, const QColor& colour) {
    UiStyle::paintLabel(label, colour, UiStyle::labelStyleSheet(colour));
}

// The handle of the list's and the card's scroll bars.
QString scrollHandle() {
    // Alpha 60 of 255 is about 24 % opacity. The theme is read at the time of the call, so the
    // bars follow a theme change only because applyTheme and applyListTheme ask again.
    return ThemeManager::toRgbaString(ThemeManager::instance()->isDarkMode() ? QColor(255, 255, 255, 60)
                                                                             : QColor(0, 52, 74, 60));
}

// Sets both roles because a plain widget fills itself with Window and a scroll area's viewport
// with Base. Without auto-fill the palette alone would not make a plain child widget paint its
// background.
void fillWith(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::Base, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

}  // namespace

DeviceListScreen::DeviceListScreen(QWidget* parent, bool globe) : QWidget(parent), withGlobe(globe) {
    setWindowTitle(tr("Quillmere - Your Devices"));
    setAccessibleName(tr("Your Devices"));
    setMinimumSize(420, 520);
    resize(460, 560);
    setClock(std::make_shared<SystemLinkClock>());
    setupUI();
    // Connected after setupUI, since applyTheme reaches into widgets that setupUI creates.
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &DeviceListScreen::applyTheme);
}

// Adds the column's parts from top to bottom; the order of the addWidget calls is the order on
// screen. The bottom bar goes into the outer layout, outside mainContainer, so the floating
// widgets, which are children of mainContainer, are clipped before they reach it.
void DeviceListScreen::setupUI() {
    mainLayout = new QVBoxLayout(this);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);

    mainContainer = new QWidget(this);
    mainContainer->setObjectName(QStringLiteral("mainContainer"));
    mainContainer->setAutoFillBackground(true);
    auto* containerLayout = new QVBoxLayout(mainContainer);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    containerLayout->setSpacing(15);
    // Passing notices take a place above the globe: over the column they covered the connect control.
    noticePlace = new QWidget(mainContainer);
    noticePlace->setObjectName(InApp::kNoticePlaceName);
    auto* noticeLayout = new QVBoxLayout(noticePlace);
    noticeLayout->setContentsMargins(10, 8, 10, 0);
    // A hidden widget takes neither height nor spacing in a box layout, so the column looks as if
    // the notice place were not there until it is shown. The event filter lets this screen see
    // when that happens.
    noticePlace->hide();
    noticePlace->installEventFilter(this);
    containerLayout->addWidget(noticePlace);
    setupBanner = buildSetupBanner();
    containerLayout->addWidget(setupBanner);

    globeArea = new QScrollArea(mainContainer);
    globeArea->setWidgetResizable(true);
    globeArea->setFrameShape(QFrame::NoFrame);
    globeArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    globeArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    globeArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    globeArea->setMinimumHeight(minGlobeHeight);
    globeArea->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    globeArea->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    globeArea->viewport()->installEventFilter(this);
    if (withGlobe) {
        globeStage = new GlobeStage();
        globeContainer = globeStage;
        // Runs each time the stage receives a globe. Framing is requested only while globeFramed
        // is still false, and the scene is applied before buildPendingScene so that the globe has
        // the current records to build from.
        connect(globeStage, &GlobeStage::globeArrived, this, [this](Globe3DWidget* globe) {
            applyGlobeScene(!globeFramed);
            // A connection set up while the globe stood elsewhere is in its first frame here, whole, as a
            // globe moving windows shows its routes.
            globe->buildPendingScene(false);
        });
    } else {
        // A bare widget keeps the layout identical without GL. globeStage stays null in this case,
        // so code that uses it has to test it first, as applyTheme does.
        globeContainer = new QWidget();
    }
    globeContainer->setMinimumHeight(minGlobeHeight);
    globeContainer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // setWidget makes the scroll area the owner, which is why the stage and the bare widget are
    // created without a parent.
    globeArea->setWidget(globeContainer);
    // The stretch factor of 1 is the only one in this column, so the globe takes the height that
    // the dock and the sheet leave over.
    containerLayout->addWidget(globeArea, 1);

    dock = buildDock();
    containerLayout->addWidget(dock);
    sheet = buildSheet();
    containerLayout->addWidget(sheet);
    mainLayout->addWidget(mainContainer, 1);

    bottomBar = new BottomBar(true, this);
    connect(bottomBar, &BottomBar::settingsClicked, this, &DeviceListScreen::deviceSettingsRequested);
    mainLayout->addWidget(bottomBar);

    // The cap, the drag area and the control belong to no layout and need to be placed by hand.
    // Later siblings are stacked above earlier ones, so at creation the control lies over the drag
    // area and the drag area over the cap; creating them in another order would change which one
    // gets the mouse.
    dockCap = new ConnectDockCap(mainContainer);
    dragArea = new QWidget(mainContainer);
    dragArea->setObjectName(QStringLiteral("connectDockGrab"));
    dragArea->setStyleSheet(QStringLiteral("QWidget#connectDockGrab { background: transparent; }"));
    dragArea->setCursor(Qt::SizeVerCursor);
    dragArea->installEventFilter(this);
    connectButton = new ConnectControl(mainContainer);
    connectButton->setObjectName(QStringLiteral("bigConnectButton"));
    connectButton->setAccessibleName(tr("Connect"));
    connect(connectButton, &ConnectControl::clicked, this, &DeviceListScreen::onConnectButtonClicked);

    // Has no manager yet; setWebSocketManager replaces this badge with one that does.
    badge = new WebSocketStatusWidget(nullptr, this);

    // These calls bring the finished widgets to the starting state: themed, no servers, sheet
    // collapsed, Idle. They stay at the end because they work on widgets from each part built
    // above. The setup banner remains hidden for now, since mainApp is still null.
    applyTheme();
    updateServerList(servers);
    setListExpanded(false);
    setConnectionUIState(Idle, QString());
    positionConnectControl();
    updateSetupBanner();
}

QWidget* DeviceListScreen::buildSetupBanner() {
    auto* banner = new QWidget(mainContainer);
    banner->setObjectName(QStringLiteral("setupBanner"));
    banner->setAttribute(Qt::WA_StyledBackground);
    banner->hide();
    auto* layout = new QHBoxLayout(banner);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);
    bannerBadge = new QLabel(QStringLiteral("?"), banner);
    QFont badgeFont = bannerBadge->font();
    badgeFont.setPointSize(14);
    badgeFont.setWeight(QFont::Bold);
    bannerBadge->setFont(badgeFont);
    bannerBadge->setFixedSize(28, 28);
    bannerBadge->setAlignment(Qt::AlignCenter);
    layout->addWidget(bannerBadge, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* title = makeLabel(tr("Set up your first home server"), banner, UiStyle::dmSans(12, QFont::Bold));
    auto* body = makeLabel(tr("Install the desktop app, set it up as a server, and it will appear here."), banner,
                           UiStyle::dmSans(11, QFont::Normal));
    body->setWordWrap(true);
    // The order matters: applyLabelColours takes index 0 as the title and index 1 as the body.
    bannerLabels = {title, body};
    column->addWidget(title);
    column->addWidget(body);
    layout->addLayout(column, 1);
    bannerGuideButton = new QPushButton(tr("Guide"), banner);
    bannerGuideButton->setFixedHeight(28);
    bannerGuideButton->setCursor(Qt::PointingHandCursor);
    bannerGuideButton->setAccessibleName(tr("Guide"));
    connect(bannerGuideButton, &QPushButton::clicked, this, &DeviceListScreen::showSetupGuideRequested);
    layout->addWidget(bannerGuideButton, 0, Qt::AlignVCenter);
    bannerCloseButton = new QPushButton(QStringLiteral("\u00D7"), banner);
    bannerCloseButton->setFixedSize(24, 24);
    bannerCloseButton->setCursor(Qt::PointingHandCursor);
    bannerCloseButton->setAccessibleName(tr("Close the setup banner"));
    // The flag, not hide() alone, keeps the banner away: updateSetupBanner runs again on changes
    // of mode and list state and would otherwise show it once more. The parent is tested because
    // the screen can also be a window of its own.
    connect(bannerCloseButton, &QPushButton::clicked, this, [this] {
        setupBannerDismissed = true;
        setupBanner->hide();
        if (parentWidget()) {
            parentWidget()->updateGeometry();
            parentWidget()->repaint();
        }
    });
    layout->addWidget(bannerCloseButton, 0, Qt::AlignTop);
    return banner;
}

// Lays out the rate tiles at the top and the status line and handle at the bottom, with a stretch
// between them, so the lower part keeps its place while the tiles are hidden. The dock itself
// carries the event filter for dragging; the parts on it let the mouse through.
QWidget* DeviceListScreen::buildDock() {
    auto* dockWidget = new QWidget(mainContainer);
    dockWidget->setObjectName(QStringLiteral("connectDock"));
    dockWidget->setAttribute(Qt::WA_StyledBackground);
    dockWidget->setFixedHeight(97);
    dockWidget->setCursor(Qt::SizeVerCursor);
    dockWidget->installEventFilter(this);
    auto* layout = new QVBoxLayout(dockWidget);
    layout->setContentsMargins(16, 4, 16, 6);
    layout->setSpacing(4);
    // Returns the tile and hands its value label back through the reference, which fills
    // downloadValue or uploadValue. The caption is looked up in the ServerDetailsScreen
    // translation context, so a caption without an entry there stays in English.
    const auto makeRateTile = [&](const char* caption, Qt::Alignment alignment, QLabel*& value) {
        auto* tile = new QWidget(dockWidget);
        tile->setObjectName(QStringLiteral("connectRateTile"));
        // A press on the tile falls through to the dock, whose event filter then sees it; without
        // this, a drag could not begin on the rates. The status label and the handle do the same.
        tile->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* tileLayout = new QVBoxLayout(tile);
        tileLayout->setContentsMargins(0, 0, 0, 0);
        tileLayout->setSpacing(1);
        auto* captionLabel = makeLabel(QCoreApplication::translate("ServerDetailsScreen", caption), tile,
                                       UiStyle::dmSans(11, QFont::Normal));
        captionLabel->setObjectName(QStringLiteral("connectRateCaption"));
        captionLabel->setAlignment(alignment);
        value = makeLabel(QString(), tile, UiStyle::dmSans(15, QFont::DemiBold));
        value->setObjectName(QStringLiteral("connectRateValue"));
        value->setAlignment(alignment);
        value->setAccessibleName(captionLabel->text());
        // A dash stands in until a rate is reported, so a tile shown early does not claim a speed
        // of zero.
        showValue(value, QStringLiteral("-"));
        tileLayout->addWidget(captionLabel);
        tileLayout->addWidget(value);
        tile->hide();
        return tile;
    };
    auto* rates = new QHBoxLayout();
    rates->setContentsMargins(0, 0, 0, 0);
    downloadTile = makeRateTile("Download", Qt::AlignLeft, downloadValue);
    uploadTile = makeRateTile("Upload", Qt::AlignRight, uploadValue);
    rates->addWidget(downloadTile, 0, Qt::AlignLeft | Qt::AlignTop);
    rates->addStretch();
    rates->addWidget(uploadTile, 0, Qt::AlignRight | Qt::AlignTop);
    layout->addLayout(rates);
    layout->addStretch();
    statusLabel = new QLabel(dockWidget);
    statusLabel->setAlignment(Qt::AlignCenter);
    // The text is parsed as HTML, so plain text that may hold "<" or "&", such as a server name,
    // has to be escaped before it is set.
    statusLabel->setTextFormat(Qt::RichText);
    statusLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont statusFont = UiStyle::dmSans(12, QFont::Normal);
    statusLabel->setFont(statusFont);
    layout->addWidget(statusLabel);
    dockHandle = new QWidget(dockWidget);
    dockHandle->setObjectName(QStringLiteral("connectDockHandle"));
    dockHandle->setFixedSize(40, 4);
    dockHandle->setAttribute(Qt::WA_TransparentForMouseEvents);
    dockHandle->setAttribute(Qt::WA_StyledBackground);
    layout->addWidget(dockHandle, 0, Qt::AlignHCenter);
    return dockWidget;
}

// Nests two stacks: sheetPages switches between the list page (index 0) and the connection card
// (index 1), and within the list page listPages switches between the rows (index 0) and the empty
// page (index 1). The indexes follow the order of the addWidget calls.
QWidget* DeviceListScreen::buildSheet() {
    auto* sheetWidget = new QWidget(mainContainer);
    sheetWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(sheetWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* pageHost = new QWidget(sheetWidget);
    pageHost->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    sheetPages = new QStackedLayout(pageHost);
    sheetPages->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pageHost, 1);

    listPage = new QWidget(pageHost);
    listPage->setObjectName(QStringLiteral("homeListPage"));
    listPage->setAutoFillBackground(true);
    listPage->setAttribute(Qt::WA_StyledBackground);
    listPage->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    listPages = new QStackedLayout(listPage);
    listPages->setContentsMargins(0, 0, 0, 0);
    list = new QListWidget(listPage);
    list->setAccessibleName(tr("Your servers"));
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setFrameShape(QFrame::NoFrame);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setSpacing(4);
    // Both signals are needed: the arrow keys change the current item without a click, and a click
    // on the row that is already current sends itemClicked but no currentItemChanged.
    connect(list, &QListWidget::currentItemChanged, this, &DeviceListScreen::onCurrentItemChanged);
    connect(list, &QListWidget::itemClicked, this, &DeviceListScreen::onServerItemClicked);
    // Key events go to the list and mouse and wheel events to its viewport, so the filter sits on
    // both.
    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
    listPages->addWidget(list);
    emptyPage = buildEmptyPage();
    listPages->addWidget(emptyPage);
    // A child of the list page but not a page of listPages, so it can float over whichever page is
    // current. updateEmptyState shows, raises and places it.
    addServerCard = buildAddServerCard();
    sheetPages->addWidget(listPage);

    cardPage = new QWidget(pageHost);
    cardPage->setObjectName(QStringLiteral("connectionCardPage"));
    cardPage->setAttribute(Qt::WA_StyledBackground);
    auto* cardLayout = new QVBoxLayout(cardPage);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(6);
    cardScroll = new QScrollArea(cardPage);
    cardScroll->setWidgetResizable(true);
    cardScroll->setFrameShape(QFrame::NoFrame);
    cardScroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    cardScroll->setStyleSheet(QStringLiteral("QScrollArea { background-color: transparent; border: none; }"));
    // Until the connection card is given, a line with the server and the state holds its place.
    cardPlaceholder = new QLabel();
    cardPlaceholder->setObjectName(QStringLiteral("connectionCardPlace"));
    cardPlaceholder->setAlignment(Qt::AlignCenter);
    cardPlaceholder->setMinimumHeight(56);
    cardPlaceholder->setFont(UiStyle::dmSans(13, QFont::Medium));
    // The scroll area owns the placeholder from here on and deletes it when another widget is set.
    // cardPlaceholder is a plain pointer that applyTheme tests, so it must be null once the label
    // is gone.
    cardScroll->setWidget(cardPlaceholder);
    cardLayout->addWidget(cardScroll);
    sheetPages->addWidget(cardPage);
    return sheetWidget;
}

// Puts the visible parts in emptyContent, a widget of their own, so that updateEmptyState can
// blank the page without taking it out of listPages. The title is left empty here because its text
// depends on whether the sheet is expanded.
QWidget* DeviceListScreen::buildEmptyPage() {
    auto* page = new QWidget(listPage);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 8, 20, 8);
    layout->setSpacing(0);
    emptyContent = new QWidget(page);
    auto* content = new QVBoxLayout(emptyContent);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(8);
    content->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    auto* glyph = new QLabel(QString::fromUtf8("\U0001F310"), emptyContent);
    QFont glyphFont;
    glyphFont.setPointSize(32);
    glyph->setFont(glyphFont);
    glyph->setAlignment(Qt::AlignCenter);
    glyph->setStyleSheet(QStringLiteral("color: #999999;"));
    content->addWidget(glyph);
    content->addSpacing(4);
    emptyTitle = makeLabel(QString(), emptyContent, UiStyle::dmSans(14, QFont::Medium));
    emptyTitle->setAlignment(Qt::AlignCenter);
    content->addWidget(emptyTitle);
    content->addSpacing(12);
    openGuideButton = new QPushButton(tr("Open Setup Guide"), emptyContent);
    openGuideButton->setFlat(true);
    openGuideButton->setCursor(Qt::PointingHandCursor);
    openGuideButton->setAccessibleName(tr("Open Setup Guide"));
    connect(openGuideButton, &QPushButton::clicked, this, &DeviceListScreen::showSetupGuideRequested);
    content->addWidget(openGuideButton, 0, Qt::AlignHCenter);
    layout->addWidget(emptyContent, 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

QWidget* DeviceListScreen::buildAddServerCard() {
    auto* cardWidget = new QWidget(listPage);
    cardWidget->setObjectName(QStringLiteral("addServerCard"));
    cardWidget->setAccessibleName(tr("Add a home server"));
    cardWidget->setAttribute(Qt::WA_StyledBackground);
    cardWidget->setFixedHeight(60);
    cardWidget->setCursor(Qt::PointingHandCursor);
    cardWidget->hide();
    // The card is a plain widget without a clicked signal, so a press on it reaches this screen
    // through the event filter.
    cardWidget->installEventFilter(this);
    auto* layout = new QHBoxLayout(cardWidget);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(10);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    addServerTitle = makeLabel(tr("Add a home server"), cardWidget, UiStyle::dmSans(14, QFont::DemiBold));
    addServerSubtitle =
        makeLabel(tr("Install Quillmere Desktop to continue"), cardWidget, UiStyle::dmSans(12, QFont::Normal));
    for (QLabel* label : {addServerTitle, addServerSubtitle}) {
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        column->addWidget(label);
    }
    layout->addLayout(column, 1);
    auto* computer = new QLabel(QString::fromUtf8("\U0001F5A5\uFE0F"), cardWidget);
    QFont emoji;
    emoji.setPointSize(16);
    computer->setFont(emoji);
    computer->setAlignment(Qt::AlignCenter);
    auto* chevron = makeLabel(QStringLiteral("\u203A"), cardWidget, UiStyle::dmSans(16, QFont::Bold));
    chevron->setAlignment(Qt::AlignCenter);
    layout->addWidget(computer, 0, Qt::AlignVCenter);
    layout->addWidget(chevron, 0, Qt::AlignVCenter);
    // Mouse events go first to the innermost widget under the pointer, here mostly a label, so
    // each child needs the filter too. findChildren sees only what exists already, which keeps
    // this loop after the last label.
    for (QWidget* child : cardWidget->findChildren<QWidget*>()) child->installEventFilter(this);
    return cardWidget;
}

// Keeps the pointer without owning it and refreshes nothing; the setup banner takes the host into
// account at the next updateSetupBanner.
void DeviceListScreen::setMainApp(IDeviceListHost* host) { mainApp = host; }

void DeviceListScreen::setForceEmptyServerList(bool on) {
    forceEmptyServerList = on;
    // updateServerList takes its vector by value, so it works on a copy and may replace the member
    // servers while it runs. The same call serves to rebuild the rows elsewhere in this file.
    updateServerList(servers);
}

void DeviceListScreen::setCurrentDeviceName(const QString& name) {
    currentDeviceName = name;
    updateServerList(servers);
}

// The argument goes unread: the banner asks the host for its operationMode, so the host must
// already hold the new mode when this is called.
void DeviceListScreen::setDeviceMode(const QString&) {
    refreshServerList();
    updateSetupBanner();
}

void DeviceListScreen::onSettingsClicked() { emit deviceSettingsRequested(); }

void DeviceListScreen::setWebSocketManager(WebSocketManager* manager) {
    if (badge) {
        // Only this screen's own connections: a bare disconnect() would also cut the one that drops the badge's
        // accessible object when it goes, and a screen reader could then be handed that object after its widget.
        disconnect(badge, nullptr, this, nullptr);
        // Deletion waits for the event loop, so a call that started inside one of the badge's own
        // signals can still return into it. With its connections to this screen cut, the old badge
        // can no longer pass on a logout in the meantime.
        badge->deleteLater();
    }
    badge = new WebSocketStatusWidget(manager, this);
    // Connected anew for each badge, since the link to the old one went with it.
    connect(badge, &WebSocketStatusWidget::logoutRequested, this, &DeviceListScreen::logoutRequested);
    positionWebSocketStatusWidget();
    badge->applyTheme();
}

void DeviceListScreen::simulateReconnectToast(bool on) {
    if (!badge) return;
    badge->simulateStatus(on ? QStringLiteral("Disconnected") : QStringLiteral("Connected"));
    positionWebSocketStatusWidget();
}

void DeviceListScreen::showSetupGuide() {
    // setupGuideSheet is a QPointer and turns null by itself when the sheet is destroyed, so the
    // guide is built again after that and reused otherwise.
    if (!setupGuideSheet) {
        setupGuideSheet = new SetupGuideSheet();
        InApp::presentSheet(this, setupGuideSheet, [] { return true; });
    }
    // Set on every call and before show, because a reused sheet would still carry the state of its
    // last opening.
    setupGuideSheet->setServerFound(hasServers);
    setupGuideSheet->show();
}

void DeviceListScreen::updateSetupBanner() {
    // Four conditions must hold together: a client without servers sees the banner until it is
    // closed, while server mode, one known server or a missing host hides it. mainApp is tested
    // first because the mode is read through it.
    setupBanner->setVisible(mainApp && mainApp->operationMode() == QLatin1String("client") && !hasServers &&
                            !setupBannerDismissed);
}

// Without servers the sheet has two looks. Collapsed, the add-server card shows and emptyContent
// is hidden; expanded, the card goes and emptyContent appears under "No home servers yet". With
// servers the card is hidden in both states. Call it after listExpanded or hasServers changes, as
// it only reads them.
void DeviceListScreen::updateEmptyState() {
    emptyTitle->setText(listExpanded ? tr("No home servers yet") : tr("Add a home server"));
    emptyContent->setVisible(listExpanded || hasServers);
    const bool cardShown = !listExpanded && !hasServers;
    addServerCard->setVisible(cardShown);
    // Raised because the list and the empty page are its siblings and would otherwise be able to
    // cover it.
    addServerCard->raise();
    if (cardShown) positionAddServerRow();
    addServerTitle->setText(tr("Add a home server"));
    addServerSubtitle->setText(tr("Install Quillmere Desktop to continue"));
    updateSetupBanner();
}

// Can be repeated at will: each style sheet is set whole, replacing the previous one. It recolours
// the containers first, then the dock and the list, whose rows may be rebuilt on the way, and the
// labels and the connection card after them.
void DeviceListScreen::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    const bool dark = theme->isDarkMode();
    const QColor cardColour = theme->cardColor();
    fillWith(mainContainer, cardColour);
    mainContainer->setStyleSheet(QStringLiteral("QWidget#mainContainer { background-color: %1; border-radius: 0px; }")
                                     .arg(ThemeManager::toRgbaString(cardColour)));
    // The rule set next names no object, so it reaches the descendants of the list page too. A
    // widget's own style sheet wins over an inherited one, which lets the list, its viewport and
    // the add-server card keep the looks given to them further down.
    fillWith(listPage, cardColour);
    listPage->setStyleSheet(
        QStringLiteral("QWidget {  background-color: %1;  border-radius: 12px;}").arg(cardColour.name()));
    bottomBar->applyTheme();
    updateConnectDock();
    applyListTheme();
    // Idle, the control connects the chosen server: only one this device can connect to now. Otherwise it
    // disconnects or leaves a failure, which stays possible whatever the server's state.
    if (connectButton && connectionUIState == Idle) connectButton->setEnabled(chosenServerConnectable());
    applyLabelColours();
    // The pressed colour is the accent at 100/115 of its brightness: a value of 230 becomes 200.
    openGuideButton->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: transparent; border: none; color: %1; font-weight: 600; padding: 4px 8px; }"
            "QPushButton:hover { text-decoration: underline; }QPushButton:pressed { color: %2; }")
            .arg(theme->accentColor().name(), theme->accentColor().darker(115).name()));
    addServerCard->setStyleSheet(
        QStringLiteral("QWidget#addServerCard { background: %1; border-radius: 12px; border: 1px solid %2; }")
            .arg(cardColour.name(),
                 dark ? QStringLiteral("rgba(255,255,255,0.06)") : QStringLiteral("rgba(0,0,0,0.08)")));
    addServerSubtitle->setWordWrap(true);
    setupBanner->setStyleSheet(QStringLiteral("QWidget#setupBanner { background:%1; border-radius:16px; }")
                                   .arg(theme->backgroundColor().name()));
    // The radius of 14 is half the badge's fixed size of 28 by 28 px, which makes it a circle;
    // change the two together.
    bannerBadge->setStyleSheet(
        QStringLiteral("border-radius:14px; color: white; background: %1;").arg(theme->accentColor().name()));
    bannerGuideButton->setStyleSheet(theme->buttonStyleSheet());
    bannerCloseButton->setStyleSheet(
        QStringLiteral("QPushButton { border:none; background: transparent; color:%1; font-weight:bold; }")
            .arg(theme->textColor().name()));
    if (badge) badge->applyTheme();
    // Two tests: globeStage is null on a screen built without a globe, and a stage may be waiting
    // for its globe to arrive.
    if (globeStage && globeStage->globe()) globeStage->globe()->updateDarkMode();
    // A rule, not a palette: under the window's style sheets a repolish gives a widget back the palette it had
    // before, and the card's scroll bar, on a clear track, would show the other theme's colour along its edge.
    cardPage->setStyleSheet(
        QStringLiteral("QWidget#connectionCardPage { background-color: %1; }").arg(cardColour.name()));
    // Replaces the style sheet given in buildSheet, so the transparent background is repeated here
    // along with the scroll bar's rules.
    cardScroll->setStyleSheet(QStringLiteral("QScrollArea {    background-color: transparent;    border: none;}") +
                              UiStyle::verticalScrollBarStyleSheet(scrollHandle()));
    if (cardPlaceholder) paintLabel(cardPlaceholder, theme->textColor());
    // card is null until setConnectionCard supplies it; the placeholder above covers the time
    // before.
    if (card) card->applyTheme();
}

// Colours the list and its viewport, rebuilds rows made for the other theme and gives each row a
// new shadow. The rebuild comes before the shadow loop, since shadows set on the old rows would be
// lost with them.
void DeviceListScreen::applyListTheme() {
    ThemeManager* theme = ThemeManager::instance();
    const bool dark = theme->isDarkMode();
    const QColor cardColour = theme->cardColor();
    list->setStyleSheet(QStringLiteral("QListWidget {    background-color: %1;    border: none;    padding: 0px 0px 16px "
                                       "0px;}QListWidget::item {    border: none;    background: "
                                       "transparent;}QListWidget::item:selected {    background: transparent;}")
                            .arg(ThemeManager::toRgbaString(cardColour)) +
                        UiStyle::verticalScrollBarStyleSheet(scrollHandle()));
    // The selector below is built from the viewport's object name, which Qt sets itself; renaming
    // the viewport is harmless, but an empty name would leave a broken selector.
    QWidget* viewport = list->viewport();
    fillWith(viewport, cardColour);
    viewport->setAttribute(Qt::WA_StyledBackground);
    // The rule names the viewport, so that it does not reach the rows on it.
    viewport->setStyleSheet(
        QStringLiteral("QWidget#%1 { background: %2; }").arg(viewport->objectName(), cardColour.name()));
    // Rows carry the colours of the theme they were built in. Going from light to dark with three
    // rows rebuilds them, while a theme signal that leaves the mode unchanged keeps them. An empty
    // list has nothing to rebuild.
    if (list->count() > 0 && rowsBuiltDark != dark) {
        updateServerList(servers);
        // Passes the present state back in, so that the new rows are arranged for the expanded or
        // collapsed sheet like the old ones.
        setListExpanded(listExpanded);
    }
    for (int i = 0; i < list->count(); ++i) {
        QWidget* row = list->itemWidget(list->item(i));
        if (!row) continue;
        // An effect can serve only one widget, hence one per row. setGraphicsEffect takes
        // ownership and deletes the row's previous effect, so repeated theme changes do not pile
        // them up.
        auto* shadow = new QGraphicsDropShadowEffect(row);
        shadow->setBlurRadius(18);
        shadow->setOffset(4, 4);
        shadow->setColor(dark ? QColor(0, 0, 0, 115) : QColor(0, 52, 74, 90));
        row->setGraphicsEffect(shadow);
    }
}

// Titles take the text colour and the lines under them the secondary one. bannerLabels must hold
// its two labels by now, as at() does not accept an index outside the list.
void DeviceListScreen::applyLabelColours() {
    ThemeManager* theme = ThemeManager::instance();
    paintLabel(emptyTitle, theme->textColor());
    paintLabel(addServerTitle, theme->textColor());
    paintLabel(addServerSubtitle, theme->secondaryTextColor());
    paintLabel(bannerLabels.at(0), theme->textColor());
    paintLabel(bannerLabels.at(1), theme->secondaryTextColor());
}
