/*
 * Lets the user pick this device's mode and lists its clients with a button to remove each.
 * setPeers keeps a filtered copy of the peers, setMode moves the selector, and both end in
 * rebuildClients, which makes the rows anew from that copy and the selector's current entry.
 * Clicks change neither the copy nor the rows: they go out as signals, and the list follows when
 * the owner calls a setter again.
 */
#include "UI/ServerListPanel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Drops the rows at once, not later: their buttons are found by name.
void clearRows(QListWidget* list) {
    for (int row = 0; row < list->count(); ++row) delete list->itemWidget(list->item(row));
    list->clear();
}

// One row: a label and one button; the row is named by the device id, so a row is found by either.
QPushButton* addRow(QListWidget* list, const QString& deviceId, const QString& label, const QString& action) {
    auto* row = new QWidget(list);
    row->setAccessibleName(deviceId);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(new QLabel(label, row), 1);
    auto* button = new QPushButton(action, row);
    layout->addWidget(button);
    auto* item = new QListWidgetItem(list);
    // The item itself has no text, so the list learns the height of the row only from this hint.
    item->setSizeHint(row->sizeHint());
    list->setItemWidget(item, row);
    return button;
}

}  // namespace

ServerListPanel::ServerListPanel(QWidget* parent)
    : QWidget(parent), mode(new QComboBox(this)), clientList(new QListWidget(this)) {
    mode->addItem(tr("Client"), QStringLiteral("client"));
    mode->addItem(tr("Server"), QStringLiteral("server"));
    auto* layout = new QVBoxLayout(this);
    auto* modeRow = new QHBoxLayout();
    modeRow->addWidget(new QLabel(tr("Mode"), this));
    modeRow->addWidget(mode, 1);
    layout->addLayout(modeRow);
    layout->addWidget(new QLabel(tr("Clients of this server"), this));
    layout->addWidget(clientList, 1);
    // activated fires for the user's choice but not for setCurrentIndex, so setMode doesn't come
    // back as modeSelected.
    connect(mode, QOverload<int>::of(&QComboBox::activated), this,
            [this](int index) { emit modeSelected(mode->itemData(index).toString()); });
}

void ServerListPanel::setMode(const QString& selected) {
    // Anything other than "server" falls back to "client", so findData has an entry to find.
    const int index = mode->findData(selected == QLatin1String("server") ? selected : QStringLiteral("client"));
    mode->setCurrentIndex(index);
    rebuildClients();
}

void ServerListPanel::setPeers(const std::vector<PeerInfo>& peers) {
    clients.clear();
    for (const PeerInfo& peer : peers)
        if (!peer.isServer) clients.push_back(peer);
    rebuildClients();
}

int ServerListPanel::clientCount() const { return clientList->count(); }

QPushButton* ServerListPanel::removeButton(const QString& clientId) const {
    return findChild<QPushButton*>(QStringLiteral("remove-") + clientId);
}

void ServerListPanel::rebuildClients() {
    clearRows(clientList);
    const bool server = mode->currentData().toString() == QLatin1String("server");
    for (const PeerInfo& client : clients) {
        const QString id = client.deviceId;
        QPushButton* button = addRow(clientList, id, client.name, tr("Remove"));
        // removeButton looks the button up by this prefix and id, so the two must match.
        button->setObjectName(QStringLiteral("remove-") + id);
        button->setEnabled(server);
        // The id is captured by value because setPeers may replace the clients while the button
        // still exists.
        connect(button, &QPushButton::clicked, this, [this, id] { emit removeClientRequested(id); });
    }
}
