#pragma once

#include <QWidget>
#include <vector>

#include "Signalling/PeerInfo.h"

class BottomBar;
class QTableWidget;

// The account's devices as the service lists them, one Delete button each. Deleting asks first over the screen,
// then is only requested; the row goes when the service's next peer list no longer holds it.
class TrustedDevicesScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRowHeight = 40;
    static constexpr int kHeaderHeight = 30;

    explicit TrustedDevicesScreen(QWidget* parent = nullptr);

    void setPeers(const std::vector<PeerInfo>& peers);
    void applyTheme();
    QTableWidget* table() const { return devices; }

signals:
    void backRequested();
    void removePeerConfirmed(QString deviceId);

private:
    void setupUI();
    void refreshTable();

    QTableWidget* devices = nullptr;
    std::vector<PeerInfo> peers;
    BottomBar* bottomBar = nullptr;
};
