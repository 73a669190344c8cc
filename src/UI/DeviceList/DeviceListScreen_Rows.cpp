// The server list of the device list: rows, selection and use requests.
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/DeviceList/IDeviceListHost.h"
#include "UI/DeviceList/ServerIdentity.h"
#include "UI/DeviceList/ServerRowAction.h"
#include "UI/DeviceList/SetupGuideSheet.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/ConnectControl.h"
#include "UI/Widgets/IconHelpers.h"
#include "Utils/Logger.h"

namespace {

// Builds the server list from the stored servers and turns clicks on it into a selection, a
// connection or a use request. updateServerList throws the old rows away and makes new ones,
// online servers first and the add row last, while serverForItem ties each server row's item to
// its server. Rows are snapshots, so a change in tunnel, config or pending requests shows after
// refreshServerList has rebuilt them. That method also puts the connected state back and starts a
// connection that was waiting for the tunnel to stop. Item pointers do not survive a rebuild, but
// ids do.
constexpr int kKindRole = Qt::UserRole + 42;
constexpr int kServerRowKind = 0;
constexpr int kAddRowKind = 1;
constexpr int kRowHeight = 60;

QString pillStyle(const QColor& base, const QColor& hover, const QColor& pressed) {
    return QStringLiteral(
               "QPushButton { background-color: %1; color: white; border: none; border-radius: 14px; "
               "padding: 0px 15px; }QPushButton:hover { background-color: %2; }"
               "QPushButton:pressed { background-color: %3; }")
        .arg(base.name(), hover.name(), pressed.name());
}

// The row has no parent yet; setItemWidget later hands it to the list. Both properties are in
// place before the style sheet, because Qt matches property selectors when it applies the style.
QWidget* makeRowWidget() {
    auto* row = new QWidget();
    row->setProperty("rowRole", QStringLiteral("listRow"));
    row->setProperty("selected", false);
    row->setStyleSheet(ThemeManager::instance()->listRowStyleSheet());
    row->setAttribute(Qt::WA_TranslucentBackground, false);
    row->setAttribute(Qt::WA_NoSystemBackground, false);
    row->setAutoFillBackground(true);
    row->setAttribute(Qt::WA_StyledBackground);
    QPalette palette = row->palette();
    palette.setColor(QPalette::Window, ThemeManager::instance()->cardColor());
    palette.setColor(QPalette::Base, ThemeManager::instance()->cardColor());
    row->setPalette(palette);
    return row;
}

}  // namespace

bool DeviceListScreen::inServerMode() const {
    return QSettings().value(QStringLiteral("deviceMode"), QStringLiteral("client")).toString() ==
           QLatin1String("server");
}

// The id must already be normalised, as just the listed side is converted here; itemForServer
// expects the same. An unknown id gives a blank Server, so a caller that must tell the difference
// compares the result's id with the one it asked for.
Server DeviceListScreen::findServerById(const QString& id) const {
    for (const Server& server : servers)
        if (normalizedServerId(server) == id) return server;
    return Server{};
}

// The empty test keeps a tunnel without a reported id from matching a server whose own id is
// blank. Both ids are normalised, so their spelling may differ.
bool DeviceListScreen::isActiveServer(const Server& server) const {
    if (!mainApp || !mainApp->isTunnelActive()) return false;
    const QString active = mainApp->activeServerId();
    return !active.isEmpty() && normalizedServerId(active) == normalizedServerId(server);
}

bool DeviceListScreen::hasPendingUseRequest(const QString& serverId) const {
    return pendingUseRequests.contains(normalizedServerId(serverId));
}

QListWidgetItem* DeviceListScreen::itemForServer(const QString& id) const {
    for (auto entry = serverForItem.cbegin(); entry != serverForItem.cend(); ++entry)
        if (normalizedServerId(entry.value()) == id) return entry.key();
    return nullptr;
}

QPushButton* DeviceListScreen::rowButton(const QString& serverId) const {
    QListWidgetItem* item = itemForServer(normalizedServerId(serverId));
    QWidget* row = item ? list->itemWidget(item) : nullptr;
    return row ? row->findChild<QPushButton*>(QStringLiteral("serverRowAction")) : nullptr;
}

// A filter on the row alone would miss events delivered straight to its labels and buttons, so the
// whole subtree gets one. Children added later are not covered, which is why rows are finished
// before this call.
void DeviceListScreen::installFilterOnTree(QWidget* root) {
    root->installEventFilter(this);
    for (QWidget* child : root->findChildren<QWidget*>()) child->installEventFilter(this);
}

void DeviceListScreen::updateServerList(std::vector<Server> received) {
    if (&received != &servers) servers = std::move(received);
    // The new servers are stored before this return, so a list that arrives before the widgets
    // exist is kept and findServerById can already use it.
    if (!list || !emptyPage || !listPages) return;

    const int scrollValue = list->verticalScrollBar()->value();
    const bool autoScroll = list->hasAutoScroll();
    // The scroll position is worth keeping only while the open list is what the person sees. Auto
    // scroll is turned off for the rebuild, since making the selected row current could otherwise
    // move the view.
    const bool restoreScroll = listExpanded && connectionUIState == Idle;
    if (restoreScroll) list->setAutoScroll(false);

    list->clear();
    // clear() has deleted the items, so the map's keys are dangling pointers and must go before
    // new rows are added.
    serverForItem.clear();
    rowsBuiltDark = ThemeManager::instance()->isDarkMode();
    hasServers = !servers.empty();
    if (setupGuideSheet) setupGuideSheet->setServerFound(hasServers);
    // The setup guide has already been told the true result; this override makes just the list
    // look empty, and only in client mode. The stored servers stay as they are.
    if (forceEmptyServerList && mainApp && mainApp->operationMode() == QLatin1String("client")) hasServers = false;
    updateSetupBanner();
    if (hasServers) {
        // Pages change only in Idle. During an attempt, a connection or a failure the card is on
        // show, and returning to Idle selects the list page itself.
        if (connectionUIState == Idle) listPages->setCurrentWidget(list);
    } else {
        if (connectionUIState == Idle) listPages->setCurrentWidget(emptyPage);
        selectedServerId.clear();
    }
    listPage->setVisible(true);
    Logger::debug(QStringLiteral("DeviceListScreen: updateServerList hasReal=%1 currentState=%2 stack=%3")
                      .arg(hasServers ? 1 : 0)
                      .arg(connectionUIState)
                      .arg(listPages->currentIndex()),
                  QString(), 0);

    if (hasServers) {
        std::vector<Server> ordered = servers;
        // Works on a copy, so servers keeps the order it arrived in. The partition is stable: A
        // offline, B online, C offline, D online becomes B, D, A, C.
        std::stable_partition(ordered.begin(), ordered.end(), [](const Server& server) { return server.isOnline; });
        QString defaultId;
        // Rows sized to the viewport inside the list's spacing keep their buttons in view beside the scroll bar.
        const int rowWidth = std::max(0, list->viewport()->width() - 2 * list->spacing());
        for (const Server& server : ordered) {
            auto* item = new QListWidgetItem(list);
            item->setData(kKindRole, kServerRowKind);
            item->setSizeHint(QSize(rowWidth, kRowHeight));
            QWidget* row = buildServerRow(server);
            describeRow(item, row);
            list->setItemWidget(item, row);
            serverForItem.insert(item, server);
            installFilterOnTree(row);
            const QString id = normalizedServerId(server);
            // The first online server in display order becomes the default. It is applied after
            // the loop, and only if nothing was selected, so a refresh does not override the
            // person's choice.
            if (defaultId.isEmpty() && server.isOnline) defaultId = id;
            if (!selectedServerId.isEmpty() && selectedServerId == id) {
                item->setSelected(true);
                list->setCurrentItem(item);
            }
        }
        auto* addItem = new QListWidgetItem(list);
        addItem->setData(kKindRole, kAddRowKind);
        // Enabled but not selectable: the row can be clicked and reached by keyboard without
        // taking the selection highlight. It can still become the current item, which
        // onCurrentItemChanged undoes.
        addItem->setFlags(Qt::ItemIsEnabled);
        addItem->setSizeHint(QSize(rowWidth, kRowHeight));
        QWidget* addRow = buildAddServerRow();
        describeRow(addItem, addRow);
        list->setItemWidget(addItem, addRow);
        installFilterOnTree(addRow);
        if (selectedServerId.isEmpty() && !defaultId.isEmpty()) {
            selectedServerId = defaultId;
            if (QListWidgetItem* item = itemForServer(defaultId)) {
                item->setSelected(true);
                list->setCurrentItem(item);
            }
        }
    }
    if (restoreScroll) {
        // A scroll bar clamps its value to its range, and the new rows enlarge that range only
        // once they are laid out. Setting the old value first could land near the top.
        list->doItemsLayout();
        list->verticalScrollBar()->setValue(scrollValue);
        if (!list->viewport()->isVisible()) list->doItemsLayout();
        list->setAutoScroll(autoScroll);
    }
    // A new list while a connection starts must not let the control be pressed again.
    updateConnectDock();
    // Worked out before syncSheetHeight runs below. The row's size hint is asked for only when a
    // row exists.
    collapsedSheetHeight =
        collapsedSheetHeightFor(list->count(), list->spacing(), list->count() > 0 ? list->sizeHintForRow(0) : 0);
    // Runs on the next pass of the event loop, after this rebuild and its callers have finished.
    // The connect control is placed after the globe area has been laid out.
    QTimer::singleShot(0, this, [this] {
        layoutGlobeArea();
        positionConnectControl();
    });
    updateEmptyState();
    syncSheetHeight();
    updateExpandHints();
}

// The height of the sheet when it shows a single row. Spacing 4 and a row of 60 give 4 + 60 + 6 =
// 70; a row height below 1, such as the -1 of a missing row, falls back to kRowHeight. An empty
// list gets a fixed 76.
int DeviceListScreen::collapsedSheetHeightFor(int rows, int spacing, int firstRowHeight) {
    if (rows == 0) return 76;
    return std::max(spacing, 0) + (firstRowHeight < 1 ? kRowHeight : firstRowHeight) + 6;
}

// A row's widgets are not offered to screen readers: its item reads out the row and what its button offers.
void DeviceListScreen::describeRow(QListWidgetItem* item, const QWidget* row) {
    item->setData(Qt::AccessibleTextRole, row->accessibleName());
    const auto* action = row->findChild<QPushButton*>(QStringLiteral("serverRowAction"));
    // A row without an action button is described by its tooltip, which for an offline server says
    // so. This needs the finished row, so it is called after building.
    item->setData(Qt::AccessibleDescriptionRole, action ? action->text() : row->toolTip());
}

QWidget* DeviceListScreen::buildServerRow(const Server& server) {
    ThemeManager* theme = ThemeManager::instance();
    QWidget* row = makeRowWidget();
    row->setAccessibleName(server.name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 12, 10, 12);
    layout->setSpacing(12);
    auto* icon = new QLabel(row);
    icon->setFixedSize(24, 24);
    icon->setPixmap(deviceIconPixmap(server.isOnline));
    layout->addWidget(icon);
    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // Names and places come from the service: shown as typed, never as markup.
    auto* name = new QLabel(server.name, row);
    name->setTextFormat(Qt::PlainText);
    name->setFont(UiStyle::dmSans(12, QFont::Medium));
    const QColor nameColour = server.isOnline ? theme->textColor() : theme->secondaryTextColor();
    UiStyle::paintLabel(name, nameColour, UiStyle::labelStyleSheet(nameColour));
    auto* location = new QLabel(server.location, row);
    location->setTextFormat(Qt::PlainText);
    location->setFont(UiStyle::dmSans(12, QFont::Normal));
    UiStyle::paintLabel(location, theme->secondaryTextColor(), UiStyle::labelStyleSheet(theme->secondaryTextColor()));
    column->addWidget(name);
    column->addWidget(location);
    layout->addLayout(column, 1);
    layout->addWidget(buildRowAction(server), 0, Qt::AlignRight | Qt::AlignVCenter);
    if (!server.isOnline) row->setToolTip(tr("Offline"));
    return row;
}

QWidget* DeviceListScreen::buildRowAction(const Server& server) {
    ThemeManager* theme = ThemeManager::instance();
    const QString id = normalizedServerId(server);
    ServerRowFacts facts;
    // These facts are read once, while the row is built, and serverRowAction decides from them.
    // Whoever changes one of them has to refresh the list, or the button keeps its old meaning.
    facts.active = isActiveServer(server);
    facts.hasConfig = mainApp && mainApp->hasClientConfigForServer(id);
    facts.pendingUse = pendingUseRequests.contains(id);
    const ServerRowAction action = serverRowAction(server, facts);

    auto* area = new QWidget();
    auto* layout = new QHBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // None and Hidden both leave the action button out, and rowButton then returns null. The
    // details and expand buttons below do not depend on this choice.
    if (action != ServerRowAction::None && action != ServerRowAction::Hidden) {
        auto* button = new QPushButton(area);
        button->setObjectName(QStringLiteral("serverRowAction"));
        button->setMinimumWidth(100);
        button->setFixedHeight(28);
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(UiStyle::dmSans(14, QFont::Medium));
        switch (action) {
            case ServerRowAction::ThisDevice:
                button->setText(tr("This Device"));
                button->setEnabled(false);
                button->setStyleSheet(
                    QStringLiteral("QPushButton { background-color: transparent; color: #AAAAAA; "
                                   "border: 1px solid #cccccc; border-radius: 14px; padding: 0px 15px; }"));
                break;
            case ServerRowAction::Disconnect:
                button->setText(tr("Disconnect"));
                button->setStyleSheet(pillStyle(QColor("#e74c3c"), QColor("#c0392b"), QColor("#a5281d")));
                // In a collapsed list the first press merely opens it, and a second press
                // disconnects. The server is captured by value because the vector it came from may
                // be replaced while the row lives.
                connect(button, &QPushButton::clicked, this, [this, server] {
                    if (listExpanded)
                        handleServerDisconnection(server);
                    else
                        setListExpanded(true);
                });
                break;
            case ServerRowAction::Connected:
                button->setText(tr("Connected"));
                button->setEnabled(false);
                button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none; "
                                                     "border-radius: 14px; padding: 0px 15px; }")
                                          .arg(theme->actionColor().name()));
                break;
            case ServerRowAction::Requesting:
                button->setText(tr("Requesting..."));
                button->setEnabled(false);
                button->setStyleSheet(
                    QStringLiteral("QPushButton { background-color: #999999; color: white; border: none; "
                                   "border-radius: 14px; padding: 0px 15px; }"));
                break;
            default:
                button->setText(tr("Use"));
                // The mode is read when the row is built and may change afterwards, so
                // handleServerConnection tests it again on the press.
                button->setEnabled(!inServerMode());
                button->setStyleSheet(pillStyle(theme->accentColor(), theme->accentColor().lighter(110),
                                                theme->accentColor().darker(110)));
                connect(button, &QPushButton::clicked, this, [this, server] { handleServerConnection(server); });
                break;
        }
        button->setAccessibleName(button->text());
        button->setAccessibleDescription(server.name);
        layout->addWidget(button);
    }
    if (facts.active) {
        auto* details = new QPushButton(QStringLiteral(">"), area);
        details->setFixedSize(24, 24);
        details->setCursor(Qt::PointingHandCursor);
        details->setFont(UiStyle::dmSans(12, QFont::Normal));
        details->setAccessibleName(tr("Connection details"));
        details->setStyleSheet(QStringLiteral(
            "QPushButton { background-color: transparent; color: #666666; border: none; padding: 0px; }"
            "QPushButton:hover { background-color: rgba(0, 0, 0, 0.05); border-radius: 4px; color: #333333; }"
            "QPushButton:pressed { background-color: rgba(0, 0, 0, 0.1); border-radius: 4px; }"));
        // The state comes first, so that the card's page is already showing when the sheet opens.
        // Setting Connected again for a running connection is harmless and only refreshes it.
        connect(details, &QPushButton::clicked, this, [this, id] {
            setConnectionUIState(Connected, id);
            expandFromRow();
        });
        layout->addWidget(details);
    }
    if (!listExpanded) {
        auto* hint = new QPushButton(QStringLiteral("\u25BE"), area);
        hint->setObjectName(QStringLiteral("serverRowExpandHint"));
        hint->setFixedSize(24, 24);
        hint->setCursor(Qt::PointingHandCursor);
        hint->setAccessibleName(tr("Show all servers"));
        hint->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; border: none; color: #888; }"
                           "QPushButton:hover { color: #444; }"));
        connect(hint, &QPushButton::clicked, this, &DeviceListScreen::expandFromRow);
        layout->addWidget(hint);
    }
    return area;
}

// The row has no click handler of its own: selectServerRow recognises it by the item's kind and
// asks for the setup guide. It is absent from serverForItem, so server lookups pass it by.
QWidget* DeviceListScreen::buildAddServerRow() {
    ThemeManager* theme = ThemeManager::instance();
    QWidget* row = makeRowWidget();
    row->setAccessibleName(tr("Add new Quillmere server"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 12, 10, 12);
    layout->setSpacing(12);
    auto* plus = new QLabel(QStringLiteral("+"), row);
    plus->setFont(UiStyle::dmSans(16, QFont::Bold));
    plus->setFixedWidth(18);
    plus->setAlignment(Qt::AlignCenter);
    plus->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme->actionColor().name()));
    layout->addWidget(plus);
    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* title = new QLabel(tr("Add new Quillmere server"), row);
    title->setFont(UiStyle::dmSans(13, QFont::Medium));
    title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme->textColor().name()));
    auto* subtitle = new QLabel(tr("Open setup guide"), row);
    subtitle->setFont(UiStyle::dmSans(11, QFont::Normal));
    subtitle->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(theme->secondaryTextColor().name()));
    column->addWidget(title);
    column->addWidget(subtitle);
    layout->addLayout(column, 1);
    return row;
}

void DeviceListScreen::expandFromRow() {
    listExpanded = true;
    updateEmptyState();
    // The animation starts only if the sheet was closed, so pressing details in an open sheet does
    // not restart it.
    if (!sheetOpen) {
        sheetOpen = true;
        animateSheetHeight(openSheetHeight);
    }
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    updateExpandHints();
}

void DeviceListScreen::onServerItemClicked(QListWidgetItem* item) { selectServerRow(item); }

void DeviceListScreen::selectServerRow(QListWidgetItem* item) {
    if (!item) return;
    if (item->data(kKindRole).toInt() == kAddRowKind) {
        emit showSetupGuideRequested();
        return;
    }
    if (!serverForItem.contains(item)) return;
    const bool wasExpanded = listExpanded;
    list->setCurrentItem(item);
    // Collapsing leaves room for one row, so the chosen row is brought to the top before the list
    // closes around it. The id is stored before the dock is redrawn, because the dock reads it.
    list->scrollToItem(item, QAbstractItemView::PositionAtTop);
    selectedServerId = normalizedServerId(serverForItem.value(item));
    updateConnectDock();
    if (wasExpanded) setListExpanded(false);
}

// Keeps the add row from staying current, for example after an arrow key reaches it. The fallbacks
// are the previous server row, the selected server's row and then the first server row; if there
// is none, nothing changes. List signals are blocked meanwhile, as setCurrentItem would otherwise
// call this slot again.
void DeviceListScreen::onCurrentItemChanged(QListWidgetItem* current, QListWidgetItem* previous) {
    if (!current || current->data(kKindRole).toInt() != kAddRowKind) return;
    const QSignalBlocker blocker(list);
    if (previous && serverForItem.contains(previous)) {
        list->setCurrentItem(previous);
        return;
    }
    if (!selectedServerId.isEmpty()) {
        if (QListWidgetItem* item = itemForServer(selectedServerId)) {
            list->setCurrentItem(item);
            return;
        }
    }
    for (int i = 0; i < list->count(); ++i) {
        if (serverForItem.contains(list->item(i))) {
            list->setCurrentItem(list->item(i));
            return;
        }
    }
}

// Rebuilds the rows from the stored servers and then applies the expanded state again. While
// connected with the tunnel up, the selection is moved to the tunnel's server, so a row picked in
// the meantime does not outlast a refresh.
void DeviceListScreen::refreshServerList() {
    updateServerList(servers);
    setListExpanded(listExpanded);
    if (connectionUIState == Connected && mainApp && mainApp->isTunnelActive() &&
        !mainApp->activeServerId().isEmpty()) {
        selectedServerId = normalizedServerId(mainApp->activeServerId());
        setConnectionUIState(Connected, selectedServerId);
    }
    // The waiting id is taken and cleared before handleServerConnection is called, because that
    // method may refresh the list again. If the id were still set, the nested refresh would start
    // the same connection a second time.
    if (!connectAfterStopServerId.isEmpty() && mainApp && !mainApp->isTunnelActive()) {
        // A server no longer listed is not connected to: the list's lookup gives a blank server then.
        const QString kept = std::exchange(connectAfterStopServerId, QString());
        const Server server = findServerById(kept);
        if (normalizedServerId(server) == kept) handleServerConnection(server);
    }
}

void DeviceListScreen::markUseRequestPending(const QString& serverId) {
    pendingUseRequests.insert(normalizedServerId(serverId));
    refreshServerList();
}

// Matched in the form it was inserted, whatever form the answer carries the id in.
void DeviceListScreen::markUseRequestCompleted(const QString& serverId, bool) {
    // The unnamed result does not matter here: accepted or refused, the wait is over. The rebuilt
    // row then takes its button from the current config and tunnel facts.
    pendingUseRequests.remove(normalizedServerId(serverId));
    refreshServerList();
}

void DeviceListScreen::clearPendingUseRequests() {
    // With nothing pending, a mode change costs no rebuild.
    if (pendingUseRequests.isEmpty()) return;
    Logger::info(QStringLiteral("DeviceListScreen: Clearing all pending USE requests during mode change"), QString(),
                 0);
    pendingUseRequests.clear();
    refreshServerList();
}
