#pragma once

#include <QFrame>

class QVBoxLayout;

// A rounded frame of rows with hairlines between the visible ones; the host's "QFrame#settingsGroup" rule
// paints its background.
class SettingsGroup : public QFrame {
public:
    explicit SettingsGroup(QWidget* parent = nullptr);

    void addRow(QWidget* row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* layout = nullptr;
};
